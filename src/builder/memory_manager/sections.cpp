#include <zelk_memory/config.hpp>

#include <algorithm>

#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_component_runner.hpp"
#include "builder/memory_manager/shared.hpp"

namespace zelk_memory::builder::memory_manager {

namespace {

constexpr std::string_view EM_INVOKER_REQUIRED_ERROR = "em_invoker must be provided";

// A copy of the caller's mapping, or a new empty one.
zelk::ValueMap mapping_or_empty(const std::optional<zelk::ValueMap>& mapping) {
  return mapping ? *mapping : zelk::ValueMap{};
}

zelk::ValueList text_list(const std::vector<std::string>& items) {
  return zelk::ValueList(items.begin(), items.end());
}

zelk::ValueList relationship_list(const std::vector<AllowedRelationship>& items) {
  zelk::ValueList out;
  for (const auto& item : items) {
    if (const auto* text = std::get_if<std::string>(&item))
      out.emplace_back(*text);
    else
      out.emplace_back(zelk::ValueList(std::get<1>(item).begin(), std::get<1>(item).end()));
  }
  return out;
}

// The entries every text-to-graph write carries.
zelk::ValueMap text_to_graph_payload(std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker,
                                     bool strict_mode, bool use_structured_output) {
  return zelk::ValueMap{{"lm_invoker", std::move(lm_invoker)},
                        {"strict_mode", strict_mode},
                        {"use_structured_output", use_structured_output}};
}

void add_allowed_lists(zelk::ValueMap& payload,
                       const std::optional<std::vector<std::string>>& allowed_nodes,
                       const std::optional<std::vector<AllowedRelationship>>& allowed_relationships) {
  if (allowed_nodes) payload.set("allowed_nodes", text_list(*allowed_nodes));
  if (allowed_relationships)
    payload.set("allowed_relationships", relationship_list(*allowed_relationships));
}

}  // namespace

// ---- Memory store ----------------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerStoreBuilder::elasticsearch(
    const ElasticsearchStoreOptions& options) {
  zelk::ValueMap config{{"host", options.host},
                        {"port", options.port},
                        {"collection_name", options.collection_name},
                        {"embedding_model_dims", options.embedding_model_dims},
                        {"auto_create_index", options.auto_create_index},
                        {"use_ssl", options.use_ssl},
                        {"verify_certs", options.verify_certs}};
  if (options.user) config.set("user", *options.user);
  if (options.password) config.set("password", *options.password);
  return root_builder_.set_provider_config(CONFIG_KEYS.memory_store, PROVIDERS.elasticsearch,
                                           config);
}

MemoryManagerConfigBuilder& MemoryManagerStoreBuilder::register_(
    std::string_view provider, const std::optional<zelk::ValueMap>& config) {
  std::string name = normalize_provider_name(provider, "memory store");
  return root_builder_.set_provider_config(CONFIG_KEYS.memory_store, name,
                                           mapping_or_empty(config));
}

// ---- Embedding -------------------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerEmbeddingBuilder::openai(
    const OpenAIEmbeddingOptions& options) {
  zelk::ValueMap config{{"model", options.model}};
  if (options.api_key) config.set("api_key", *options.api_key);
  return root_builder_.set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.openai, config);
}

MemoryManagerConfigBuilder& MemoryManagerEmbeddingBuilder::register_(
    std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
    const EmbeddingRegisterOptions& options) {
  if (!em_invoker) throw zelk::ValueError(std::string(EM_INVOKER_REQUIRED_ERROR));
  validate_register_kwargs(options.extra_kwargs);
  zelk::ValueMap config{{"em_invoker", std::move(em_invoker)}};
  if (options.embedding_dims) config.set("embedding_dims", *options.embedding_dims);
  if (options.invoke_kwargs && !options.invoke_kwargs->empty())
    config.set("invoke_kwargs", *options.invoke_kwargs);
  return root_builder_.set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.zelk_inference,
                                           config);
}

void MemoryManagerEmbeddingBuilder::validate_register_kwargs(const zelk::ValueMap& kwargs) {
  if (kwargs.empty()) return;
  if (kwargs.contains("model"))
    throw zelk::TypeError(
        "`embedding.register(..., model=...)` is no longer supported. Configure the model on "
        "the EM invoker itself, then pass that invoker to `embedding.register(em_invoker, "
        "embedding_dims=..., invoke_kwargs=...)`.");
  std::vector<std::string> names = kwargs.keys();
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  throw zelk::TypeError("Unexpected keyword argument(s) for `embedding.register`: " + joined +
                        ". Supported keywords are: `embedding_dims`, `invoke_kwargs`.");
}

// ---- Language model --------------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::register_(
    std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker, const LLMRegisterOptions& options) {
  if (!lm_invoker) throw zelk::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  zelk::ValueMap config{{"lm_invoker", std::move(lm_invoker)},
                        {"temperature", options.temperature}};
  if (options.model) config.set("model", *options.model);
  if (options.invoke_kwargs && !options.invoke_kwargs->empty())
    config.set("invoke_kwargs", *options.invoke_kwargs);
  return set_llm_config(config);
}

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::register_component(
    std::shared_ptr<zelk::RuntimeObject> lm_component) {
  validate_lm_component_registration(lm_component);
  return set_llm_config(zelk::ValueMap{{"lm_component", std::move(lm_component)}});
}

MemoryManagerConfigBuilder& MemoryManagerLLMBuilder::set_llm_config(const zelk::ValueMap& config) {
  return root_builder_.set_provider_config(CONFIG_KEYS.llm, PROVIDERS.zelk_inference, config);
}

void MemoryManagerLLMBuilder::validate_lm_component_registration(
    const std::shared_ptr<zelk::RuntimeObject>& lm_component) {
  clients::mem0::sdk::validate_lm_component(lm_component);
}

// ---- Reranker --------------------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::llm_reranker(
    const LLMRerankerOptions& options) {
  std::string llm_provider = normalize_provider_name(options.llm_provider, "reranker LLM");
  zelk::ValueMap llm_config = mapping_or_empty(options.llm_config);
  llm_config.set("temperature", options.temperature);
  llm_config.set("max_tokens", options.max_tokens);
  if (options.model) llm_config.set("model", *options.model);
  if (options.api_key) llm_config.set("api_key", *options.api_key);

  zelk::ValueMap config{
      {"llm", zelk::ValueMap{{"provider", llm_provider}, {"config", std::move(llm_config)}}},
      {"temperature", options.temperature},
      {"max_tokens", options.max_tokens}};
  if (options.model) config.set("model", *options.model);
  if (options.api_key) config.set("api_key", *options.api_key);
  if (options.top_k) config.set("top_k", *options.top_k);
  if (options.scoring_prompt) config.set("scoring_prompt", *options.scoring_prompt);
  return root_builder_.set_provider_config(CONFIG_KEYS.reranker, PROVIDERS.llm_reranker, config);
}

MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::register_(
    std::string_view provider, const std::optional<zelk::ValueMap>& config) {
  std::string name = normalize_provider_name(provider, "reranker");
  return root_builder_.set_provider_config(CONFIG_KEYS.reranker, name, mapping_or_empty(config));
}

MemoryManagerConfigBuilder& MemoryManagerRerankerBuilder::similarity_based(
    std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
    const SimilarityRerankerOptions& options) {
  if (!em_invoker) throw zelk::ValueError(std::string(EM_INVOKER_REQUIRED_ERROR));
  zelk::ValueMap config{{"em_invoker", std::move(em_invoker)}};
  if (options.top_k) config.set("top_k", *options.top_k);
  if (options.invoke_kwargs) config.set("invoke_kwargs", *options.invoke_kwargs);
  return root_builder_.set_provider_config(CONFIG_KEYS.reranker,
                                           PROVIDERS.zelk_retrieval_similarity, config);
}

// ---- Memory input guardrail ------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerGuardrailBuilder::phrase_matcher(
    const PhraseMatcherOptions& options) {
  zelk::ValueMap config;
  std::vector<std::string> phrases = normalize_guardrail_phrase_list(options.banned_phrases);
  if (!phrases.empty()) config.set("banned_phrases", text_list(phrases));
  if (options.model_name) {
    std::string model_name = zelk::py::strip(*options.model_name);
    if (model_name.empty()) throw zelk::ValueError("model_name must be a non-empty string");
    config.set("model_name", std::move(model_name));
  }
  return root_builder_.set_backend_option(
      CONFIG_KEYS.memory_input_guardrail,
      zelk::ValueMap{{"provider", PROVIDERS.zelk_guardrail_phrase_matcher},
                     {"config", std::move(config)}});
}

// ---- Knowledge graph -------------------------------------------------------------------------

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::register_(
    std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker,
    const TextToGraphRegisterOptions& options) {
  if (!lm_invoker) throw zelk::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  zelk::ValueMap payload =
      text_to_graph_payload(std::move(lm_invoker), options.strict_mode, options.use_structured_output);
  if (options.model_id) payload.set("model_id", *options.model_id);
  if (options.credentials)
    payload.set("credentials",
                std::visit([](const auto& value) { return zelk::Value(value); }, *options.credentials));
  if (options.config) payload.set("config", *options.config);
  add_allowed_lists(payload, options.allowed_nodes, options.allowed_relationships);
  return merge_knowledge_graph_payload(zelk::ValueMap{{"text_to_graph", std::move(payload)}});
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::openai(
    const OpenAITextToGraphOptions& options) {
  auto lm_invoker = std::make_shared<zelk_inference::OpenAILMInvoker>(
      zelk_inference::OpenAIInvokerOptions{
          .model_name = options.model_id, .api_key = options.api_key, .base_url = options.base_url});
  zelk::ValueMap payload =
      text_to_graph_payload(std::move(lm_invoker), options.strict_mode, options.use_structured_output);
  add_allowed_lists(payload, options.allowed_nodes, options.allowed_relationships);
  return merge_knowledge_graph_payload(zelk::ValueMap{{"text_to_graph", std::move(payload)}});
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphTextToGraphBuilder::
    merge_knowledge_graph_payload(const zelk::ValueMap& payload) {
  return root_builder_.merge_backend_option(CONFIG_KEYS.knowledge_graph, payload);
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphDataStoreBuilder::neo4j(
    const Neo4jDataStoreOptions& options) {
  zelk::ValueMap store{
      {"provider", "neo4j"},
      {"config", zelk::ValueMap{{"uri", options.uri},
                                {"user", options.user},
                                {"password", options.password},
                                {"max_connection_pool_size", options.max_connection_pool_size}}}};
  return root_builder_.merge_backend_option(CONFIG_KEYS.knowledge_graph,
                                            zelk::ValueMap{{"graph_data_store", std::move(store)}});
}

MemoryManagerConfigBuilder& MemoryManagerKnowledgeGraphBuilder::enable(
    const KnowledgeGraphEnableOptions& options) {
  if (!options.lm_invoker) throw zelk::ValueError(std::string(detail::LM_INVOKER_REQUIRED_ERROR));
  if (!options.graph_store) throw zelk::ValueError("graph_store must be provided");
  const Neo4jGraphStoreConfig& store = *options.graph_store;
  text_to_graph.register_(options.lm_invoker,
                          {.strict_mode = DEFAULTS.knowledge_graph_strict_mode,
                           .use_structured_output = DEFAULTS.knowledge_graph_use_structured_output});
  return graph_data_store.neo4j({.uri = store.uri,
                                 .user = store.user,
                                 .password = store.password,
                                 .max_connection_pool_size = store.max_connection_pool_size});
}

}  // namespace zelk_memory::builder::memory_manager
