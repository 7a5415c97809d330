#pragma once
// Section builders of the fluent memory configuration. Each writes one provider section or
// backend option into its root builder at once and returns the root builder, so calls chain:
//
//   auto config = MemoryManagerConfig::builder()
//                     .memory_store.elasticsearch({.host = "localhost", .port = 9200,
//                                                  .collection_name = "memories",
//                                                  .embedding_model_dims = 1536})
//                     .embedding.register_(em_invoker, {.embedding_dims = 1536})
//                     .llm.register_component(component)
//                     .build();
//
// A provider section and the guardrail option are replaced whole by each write; the
// knowledge-graph option is merged. Runtime objects (invokers, components) are stored by
// reference; every other value handed in is copied.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_memory/builder/memory_manager/knowledge_graph.hpp>
#include <zelk_memory/builder/memory_manager/shared.hpp>

namespace zelk_memory::builder::memory_manager {

class MemoryManagerConfigBuilder;

// The root builder's write operations, as the section builders see them.
class RootBuilderProtocol {
 public:
  virtual MemoryManagerConfigBuilder& set_provider_config(std::string_view section,
                                                          std::string_view provider,
                                                          const zelk::ValueMap& config) = 0;
  virtual MemoryManagerConfigBuilder& merge_backend_option(std::string_view key,
                                                           const zelk::ValueMap& value) = 0;
  virtual MemoryManagerConfigBuilder& set_backend_option(std::string_view key,
                                                         const zelk::Value& value) = 0;

 protected:
  ~RootBuilderProtocol() = default;
};

namespace detail {
inline constexpr std::string_view LM_INVOKER_REQUIRED_ERROR = "lm_invoker must be provided";
}

// ---- Memory store ----------------------------------------------------------------------------

struct ElasticsearchStoreOptions {
  std::string host;
  std::int64_t port = 0;
  std::string collection_name;
  std::int64_t embedding_model_dims = 0;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool auto_create_index = DEFAULTS.elasticsearch_auto_create_index;
  bool use_ssl = DEFAULTS.elasticsearch_use_ssl;
  bool verify_certs = DEFAULTS.elasticsearch_verify_certs;
};

class MemoryManagerStoreBuilder {
 public:
  explicit MemoryManagerStoreBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  MemoryManagerConfigBuilder& elasticsearch(const ElasticsearchStoreOptions& options);
  // Any other store: the provider trimmed (blank: ValueError "memory store provider must be
  // provided") with a copy of `config`.
  MemoryManagerConfigBuilder& register_(std::string_view provider,
                                        const std::optional<zelk::ValueMap>& config = std::nullopt);

 private:
  RootBuilderProtocol& root_builder_;
};

// ---- Embedding -------------------------------------------------------------------------------

struct OpenAIEmbeddingOptions {
  std::string model = std::string(DEFAULTS.openai_embedder_model);
  std::optional<std::string> api_key;
};

struct EmbeddingRegisterOptions {
  std::optional<std::int64_t> embedding_dims;
  std::optional<zelk::ValueMap> invoke_kwargs;  // written only when non-empty
  // Named options beyond the two above, for callers that assemble arguments dynamically;
  // any entry is refused with TypeError ("model" with a migration hint).
  zelk::ValueMap extra_kwargs;
};

class MemoryManagerEmbeddingBuilder {
 public:
  explicit MemoryManagerEmbeddingBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  MemoryManagerConfigBuilder& openai(const OpenAIEmbeddingOptions& options = {});
  // Null invoker: ValueError "em_invoker must be provided".
  MemoryManagerConfigBuilder& register_(std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
                                        const EmbeddingRegisterOptions& options = {});

 private:
  static void validate_register_kwargs(const zelk::ValueMap& kwargs);

  RootBuilderProtocol& root_builder_;
};

// ---- Language model --------------------------------------------------------------------------

struct LLMRegisterOptions {
  std::optional<std::string> model;
  double temperature = 0.1;
  std::optional<zelk::ValueMap> invoke_kwargs;  // written only when non-empty
};

class MemoryManagerLLMBuilder {
 public:
  explicit MemoryManagerLLMBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  // A direct LM invoker. Null: ValueError "lm_invoker must be provided".
  MemoryManagerConfigBuilder& register_(std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker,
                                        const LLMRegisterOptions& options = {});
  // An LM component (preferably a memory LM component), checked by validate_lm_component.
  MemoryManagerConfigBuilder& register_component(
      std::shared_ptr<zelk::RuntimeObject> lm_component);

 private:
  MemoryManagerConfigBuilder& set_llm_config(const zelk::ValueMap& config);
  static void validate_lm_component_registration(
      const std::shared_ptr<zelk::RuntimeObject>& lm_component);

  RootBuilderProtocol& root_builder_;
};

// ---- Reranker --------------------------------------------------------------------------------

struct LLMRerankerOptions {
  std::string llm_provider = std::string(PROVIDERS.openai);
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::int64_t> top_k;
  double temperature = 0.0;
  std::int64_t max_tokens = 100;
  std::optional<std::string> scoring_prompt;
  std::optional<zelk::ValueMap> llm_config;
};

struct SimilarityRerankerOptions {
  std::optional<std::int64_t> top_k;
  std::optional<zelk::ValueMap> invoke_kwargs;  // written when given, an empty one too
};

class MemoryManagerRerankerBuilder {
 public:
  explicit MemoryManagerRerankerBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  // A reranker run by a language model inside the engine. Blank provider: ValueError
  // "reranker LLM provider must be provided".
  MemoryManagerConfigBuilder& llm_reranker(const LLMRerankerOptions& options = {});
  MemoryManagerConfigBuilder& register_(std::string_view provider,
                                        const std::optional<zelk::ValueMap>& config = std::nullopt);
  // The library's own reranker by embedding similarity. Null invoker: ValueError
  // "em_invoker must be provided".
  MemoryManagerConfigBuilder& similarity_based(
      std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
      const SimilarityRerankerOptions& options = {});

 private:
  RootBuilderProtocol& root_builder_;
};

// ---- Memory input guardrail ------------------------------------------------------------------

struct PhraseMatcherOptions {
  std::optional<std::vector<std::string>> banned_phrases;  // added to the built-in phrases
  std::optional<std::string> model_name;                  // the natural-language model
};

class MemoryManagerGuardrailBuilder {
 public:
  explicit MemoryManagerGuardrailBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  // Replaces the whole "memory_input_guardrail" option. Phrases are normalised and
  // deduplicated; a blank phrase or model name raises ValueError.
  MemoryManagerConfigBuilder& phrase_matcher(const PhraseMatcherOptions& options = {});

 private:
  RootBuilderProtocol& root_builder_;
};

// ---- Knowledge graph -------------------------------------------------------------------------

// A relationship the extraction may produce: its text, or a (source, relationship, target)
// triple.
using AllowedRelationship = std::variant<std::string, std::array<std::string, 3>>;
// Model credentials: a text or a mapping.
using ModelCredentials = std::variant<std::string, zelk::ValueMap>;

struct TextToGraphRegisterOptions {
  std::optional<std::string> model_id;
  std::optional<ModelCredentials> credentials;
  std::optional<zelk::ValueMap> config;
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<std::vector<AllowedRelationship>> allowed_relationships;
  bool strict_mode = DEFAULTS.knowledge_graph_strict_mode;
  bool use_structured_output = DEFAULTS.knowledge_graph_use_structured_output;
};

struct OpenAITextToGraphOptions {
  std::string model_id;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<std::vector<AllowedRelationship>> allowed_relationships;
  bool strict_mode = DEFAULTS.knowledge_graph_strict_mode;
  bool use_structured_output = DEFAULTS.knowledge_graph_use_structured_output;
};

struct Neo4jDataStoreOptions {
  std::string uri;
  std::string user;
  std::string password;
  std::int64_t max_connection_pool_size = DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size;
};

struct KnowledgeGraphEnableOptions {
  std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker;
  std::optional<Neo4jGraphStoreConfig> graph_store;
};

// Writes "knowledge_graph" → "text_to_graph" by merging.
class MemoryManagerKnowledgeGraphTextToGraphBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphTextToGraphBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  // Null invoker: ValueError "lm_invoker must be provided".
  MemoryManagerConfigBuilder& register_(std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker,
                                        const TextToGraphRegisterOptions& options = {});
  // Builds an OpenAILMInvoker for `model_id` (with the key and base URL when given).
  MemoryManagerConfigBuilder& openai(const OpenAITextToGraphOptions& options);

 private:
  MemoryManagerConfigBuilder& merge_knowledge_graph_payload(const zelk::ValueMap& payload);

  RootBuilderProtocol& root_builder_;
};

// Writes "knowledge_graph" → "graph_data_store" by merging.
class MemoryManagerKnowledgeGraphDataStoreBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphDataStoreBuilder(RootBuilderProtocol& root_builder)
      : root_builder_(root_builder) {}

  MemoryManagerConfigBuilder& neo4j(const Neo4jDataStoreOptions& options);

 private:
  RootBuilderProtocol& root_builder_;
};

class MemoryManagerKnowledgeGraphBuilder {
 public:
  explicit MemoryManagerKnowledgeGraphBuilder(RootBuilderProtocol& root_builder)
      : text_to_graph(root_builder), graph_data_store(root_builder) {}

  // Extraction with `lm_invoker` and the default flags, and the Neo4j store, in one call.
  // ValueError "lm_invoker must be provided" / "graph_store must be provided" when missing.
  MemoryManagerConfigBuilder& enable(const KnowledgeGraphEnableOptions& options);

  MemoryManagerKnowledgeGraphTextToGraphBuilder text_to_graph;
  MemoryManagerKnowledgeGraphDataStoreBuilder graph_data_store;
};

}  // namespace zelk_memory::builder::memory_manager
