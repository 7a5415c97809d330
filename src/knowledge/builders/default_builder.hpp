#pragma once
// The default knowledge components. Their settings are read from the "knowledge_graph" option of
// a memory configuration (a configuration object's backend option, a plain mapping's
// "knowledge_graph" key; config::ResolvedMemoryConfig reads it) and the environment, one
// component at a time, each just before it is built:
//
//   knowledge_graph:
//     text_to_graph:    lm_invoker | model_id (+ credentials, config), allowed_nodes,
//                       allowed_relationships, strict_mode (true), use_structured_output (false)
//     graph_data_store: provider ("neo4j"), config {uri, user, password, max_connection_pool_size}
//
// Environment, read at every reading: KNOWLEDGE_GRAPH_LLM_MODEL_ID, KNOWLEDGE_GRAPH_LLM_CREDENTIALS
// (_JSON), KNOWLEDGE_GRAPH_LLM_CONFIG_JSON, KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON,
// KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON, KNOWLEDGE_GRAPH_STORE_PROVIDER, NEO4J_URI,
// NEO4J_USER, NEO4J_PASSWORD, NEO4J_MAX_CONNECTION_POOL_SIZE, OPENAI_API_KEY, OPENAI_BASE_URL.
// A configured value wins over its variable. Every build makes new objects.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/value.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_misc/graph_transformer.hpp>
#include "knowledge/contracts/base.hpp"

namespace zelk_memory::knowledge::builders {

// The extractor's settings: its graph transformer's options.
using TextToGraphSettings = zelk_misc::LMBasedGraphTransformerOptions;

// The knowledge client's settings: one Neo4j server.
struct GraphDataStoreSettings {
  std::string uri;
  std::string user;
  std::string password;
  std::int64_t max_connection_pool_size = 0;
};

// The "text_to_graph" section of the option, with the environment. zelk::ValueError when no
// model is configured ("Knowledge graph requires one LLM configuration. ..."), or a setting is
// malformed; zelk::TypeError for a section or invoker of the wrong kind.
TextToGraphSettings read_text_to_graph_settings(const zelk::ValueMap& knowledge_graph);
// The "graph_data_store" section of the option, with the environment. zelk::ValueError for a
// provider other than "neo4j" and for missing connection settings.
GraphDataStoreSettings read_graph_data_store_settings(const zelk::ValueMap& knowledge_graph);

// The extractor on an LM graph transformer (whose own checks may raise zelk::ValueError).
std::shared_ptr<contracts::BaseTextToGraphExtractor> build_default_text_to_graph_extractor(TextToGraphSettings settings);
// The knowledge client on a Neo4j graph data store.
std::shared_ptr<contracts::BaseKnowledgeClient> build_default_knowledge_client(const GraphDataStoreSettings& settings);

// ---- Settings resolution (shared by both readers) -------------------------------------------

inline constexpr std::string_view ENV_KG_LLM_MODEL_ID = "KNOWLEDGE_GRAPH_LLM_MODEL_ID";
inline constexpr std::string_view ENV_KG_LLM_CREDENTIALS = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS";
inline constexpr std::string_view ENV_KG_LLM_CREDENTIALS_JSON = "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON";
inline constexpr std::string_view ENV_KG_LLM_CONFIG_JSON = "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON";
inline constexpr std::string_view ENV_KG_ALLOWED_NODES_JSON = "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON";
inline constexpr std::string_view ENV_KG_ALLOWED_RELATIONSHIPS_JSON = "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON";
inline constexpr std::string_view ENV_KG_STORE_PROVIDER = "KNOWLEDGE_GRAPH_STORE_PROVIDER";
inline constexpr std::string_view ENV_NEO4J_URI = "NEO4J_URI";
inline constexpr std::string_view ENV_NEO4J_USER = "NEO4J_USER";
inline constexpr std::string_view ENV_NEO4J_PASSWORD = "NEO4J_PASSWORD";
inline constexpr std::string_view ENV_NEO4J_MAX_POOL = "NEO4J_MAX_CONNECTION_POOL_SIZE";
inline constexpr std::string_view ENV_OPENAI_API_KEY = "OPENAI_API_KEY";
inline constexpr std::string_view ENV_OPENAI_BASE_URL = "OPENAI_BASE_URL";

// The transformer's model settings: an invoker, or what the transformer resolves itself.
// A field the case does not fill is none.
struct TransformerLLMConfig {
  zelk::Value lm_invoker;
  zelk::Value model_id;
  zelk::Value credentials;
  zelk::Value config;
};

namespace detail {

TransformerLLMConfig _resolve_transformer_llm_config(const zelk::ValueMap& text_to_graph_config);
zelk::Value _resolve_credentials_from_env();
std::shared_ptr<zelk_inference::OpenAILMInvoker> _build_openai_lm_invoker(const std::string& model_id,
                                                                         const zelk::Value& credentials);
std::optional<std::vector<std::string>> _coerce_optional_string_list(const zelk::Value& value);
std::optional<std::vector<zelk_misc::AllowedRelationship>> _coerce_optional_relationship_list(const zelk::Value& value);
zelk::Value _parse_json_env(std::string_view name);
bool _coerce_bool(const zelk::Value& value, bool default_value);
std::int64_t _coerce_int(const zelk::Value& value, std::int64_t default_value);
// A text as it is, an integer as its digits, anything else as its text form.
std::string _to_text(const zelk::Value& value);

}  // namespace detail

}  // namespace zelk_memory::knowledge::builders
