/*
 * Turns the "knowledge_graph" configuration section, with environment variables as fallbacks, into
 * settings for an LLM-based text-to-graph transformer and a Neo4j graph store, then builds the
 * default extractor and knowledge client from them. read_text_to_graph_settings gets its LLM from
 * _resolve_transformer_llm_config, which prefers an explicit invoker. Failing that, it builds an
 * OpenAI invoker when the model id has no slash and usable credentials exist; otherwise it hands
 * the model id on. read_graph_data_store_settings accepts only the "neo4j" provider and needs a
 * uri, user and password. The detail helpers coerce loose configuration values into text, lists,
 * booleans and integers, falling back to config::DEFAULTS.
 */
#include "knowledge/builders/default_builder.hpp"

#include <cmath>
#include <utility>

#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/number.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include <zelk/py/value_truth.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_memory/config.hpp>
#include "knowledge/extractors/zelk_misc_text_to_graph_extractor.hpp"
#include "knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace zelk_memory::knowledge::builders {

namespace {

using zelk::Value;
using zelk::ValueMap;

constexpr std::string_view kTextToGraph = "text_to_graph";
constexpr std::string_view kGraphDataStore = "graph_data_store";
constexpr std::string_view kProvider = "provider";
constexpr std::string_view kProviderOptions = "config";
constexpr std::string_view kDefaultProvider = "neo4j";
// A relationship written as a list is kept only when it has exactly this many elements.
constexpr std::size_t kTripleLength = 3;

const auto& DEFAULTS = config::DEFAULTS;

// A missing key and an explicit null both come back as null, so callers need not tell them apart.
Value get(const ValueMap& map, std::string_view key) {
  const Value* found = map.find(key);
  return found ? *found : Value(nullptr);
}

// Anything zelk::py::truthy rejects counts as unset, so an empty string or an explicit false or
// zero falls through to the environment or default.
bool empty(const Value& value) { return !zelk::py::truthy(value); }

// An unset variable becomes null, which empty() treats as unset.
Value env_value(std::string_view name) {
  auto value = zelk::getenv(name);
  return value ? Value(*value) : Value(nullptr);
}

// A sub-section as a new mapping; absent is empty, anything but a mapping is refused.
ValueMap section(const ValueMap& map, std::string_view key) {
  const Value* found = map.find(key);
  if (found == nullptr) return {};
  if (!found->is_map())
    throw zelk::TypeError("knowledge_graph." + std::string(key) + " must be a mapping, not " + found->type_name());
  return found->as_map();
}

// The configured value when non-empty, else the variable when non-empty; as trimmed text.
std::string setting(const ValueMap& options, std::string_view key, std::string_view variable) {
  Value value = get(options, key);
  if (empty(value)) value = env_value(variable);
  if (empty(value)) return {};
  return zelk::py::strip(detail::_to_text(value));
}

}  // namespace

// Exactly one of lm_invoker or model_id ends up in the options. An invoker that is not a
// BaseLMInvoker raises TypeError, and having neither raises ValueError.
TextToGraphSettings read_text_to_graph_settings(const ValueMap& knowledge_graph) {
  const ValueMap text_to_graph = section(knowledge_graph, kTextToGraph);
  const TransformerLLMConfig llm = detail::_resolve_transformer_llm_config(text_to_graph);
  zelk_misc::LMBasedGraphTransformerOptions options;
  // When resolution built an OpenAI invoker itself, model_id is null and that invoker arrives
  // here.
  if (!llm.lm_invoker.is_null()) {
    options.lm_invoker = std::dynamic_pointer_cast<zelk_inference::BaseLMInvoker>(
        llm.lm_invoker.is_object() ? llm.lm_invoker.as_object() : nullptr);
    if (!options.lm_invoker) throw zelk::TypeError("knowledge_graph.text_to_graph.lm_invoker must be an LM invoker");
  } else if (llm.model_id.is_null()) {
    throw zelk::ValueError(
        "Knowledge graph requires one LLM configuration. Set config.knowledge_graph.text_to_graph.lm_invoker, "
        "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.");
  } else {
    options.model_id = detail::_to_text(llm.model_id);
  }
  if (!llm.credentials.is_null()) options.credentials = llm.credentials;
  if (!llm.config.is_null()) options.config = llm.config;
  // Absent list keys fall back to their JSON environment variables inside the coercers.
  options.allowed_nodes = detail::_coerce_optional_string_list(get(text_to_graph, "allowed_nodes"));
  options.allowed_relationships = detail::_coerce_optional_relationship_list(get(text_to_graph, "allowed_relationships"));
  options.strict_mode = detail::_coerce_bool(get(text_to_graph, "strict_mode"), DEFAULTS.knowledge_graph_strict_mode);
  options.use_structured_output = detail::_coerce_bool(get(text_to_graph, "use_structured_output"),
                                                       DEFAULTS.knowledge_graph_use_structured_output);
  return options;
}

// The provider comes from the section, then the environment, then "neo4j". It is trimmed first, so
// " neo4j " passes, but any other name raises.
GraphDataStoreSettings read_graph_data_store_settings(const ValueMap& knowledge_graph) {
  const ValueMap store_section = section(knowledge_graph, kGraphDataStore);
  Value provider_value = get(store_section, kProvider);
  if (empty(provider_value)) provider_value = env_value(ENV_KG_STORE_PROVIDER);
  std::string provider = empty(provider_value) ? std::string() : zelk::py::strip(detail::_to_text(provider_value));
  if (provider.empty()) provider = kDefaultProvider;
  if (provider != kDefaultProvider)
    throw zelk::ValueError("Unsupported knowledge graph store provider: " + provider);
  const ValueMap options = section(store_section, kProviderOptions);
  const std::string uri = setting(options, "uri", ENV_NEO4J_URI);
  const std::string user = setting(options, "user", ENV_NEO4J_USER);
  const std::string password = setting(options, "password", ENV_NEO4J_PASSWORD);
  // Each field falls back to its own variable, so configuration and environment may be mixed; all
  // three must end non-empty.
  if (uri.empty() || user.empty() || password.empty())
    throw zelk::ValueError(
        "Knowledge graph requires Neo4j connection settings. Set config.knowledge_graph.graph_data_store.config or "
        "NEO4J_URI/USER/PASSWORD.");
  // The pool size is not trimmed here; an empty value falls back to the environment and then to
  // the default inside _coerce_int.
  Value pool = get(options, "max_connection_pool_size");
  if (empty(pool)) pool = env_value(ENV_NEO4J_MAX_POOL);
  return {.uri = uri,
          .user = user,
          .password = password,
          .max_connection_pool_size =
              detail::_coerce_int(pool, DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size)};
}

// The settings are moved into the transformer, which the extractor then wraps.
std::shared_ptr<contracts::BaseTextToGraphExtractor> build_default_text_to_graph_extractor(TextToGraphSettings settings) {
  auto transformer = std::make_shared<zelk_misc::LMBasedGraphTransformer>(std::move(settings));
  return std::make_shared<extractors::ZelkMiscTextToGraphExtractor>(std::move(transformer));
}

std::shared_ptr<contracts::BaseKnowledgeClient> build_default_knowledge_client(const GraphDataStoreSettings& settings) {
  auto store = std::make_shared<zelk_datastore::Neo4jGraphDataStore>(settings.uri, settings.user, settings.password,
                                                                      settings.max_connection_pool_size);
  // Clients of one server share the lock that keeps ownership writes apart.
  return std::make_shared<stores::GraphDataStoreKnowledgeClient>(
      std::move(store), stores::GraphDataStoreKnowledgeClientOptions{.store_uri = settings.uri});
}

namespace detail {

// Strings pass through unchanged; anything else is rendered by zelk::py::value_str.
std::string _to_text(const Value& value) {
  if (value.is_string()) return value.as_string();
  return zelk::py::value_str(value);
}

// An unset or whitespace-only variable gives null. Malformed JSON raises ValueError naming the
// variable, not the parser's message.
Value _parse_json_env(std::string_view name) {
  const auto raw = zelk::getenv(name);
  if (!raw || zelk::py::strip(*raw).empty()) return nullptr;
  try {
    return Value::from_json(zelk::py::loads(*raw));
  } catch (const zelk::Error&) {
    throw zelk::ValueError("Environment variable " + std::string(name) + " must contain valid JSON");
  }
}

// The order is: JSON credentials first, then the raw credentials text, then an api_key map built
// from the OpenAI key. base_url is added only when its variable is non-empty.
Value _resolve_credentials_from_env() {
  Value from_json = _parse_json_env(ENV_KG_LLM_CREDENTIALS_JSON);
  if (!from_json.is_null()) return from_json;
  // Only the blank check trims; the text is returned as read.
  if (auto text = zelk::getenv(ENV_KG_LLM_CREDENTIALS); text && !zelk::py::strip(*text).empty()) return *text;
  if (auto key = zelk::getenv(ENV_OPENAI_API_KEY); key && !key->empty()) {
    ValueMap credentials{{"api_key", *key}};
    if (auto url = zelk::getenv(ENV_OPENAI_BASE_URL); url && !url->empty()) credentials.set("base_url", *url);
    return credentials;
  }
  return nullptr;
}

// Returns null, so the caller passes the model id on, when the trimmed model is empty or contains
// '/'. It also returns null when credentials are neither a string nor a map with a non-blank
// api_key. Example: "vendor/model" gives null; "m" with {"api_key": "k"} gives an invoker.
std::shared_ptr<zelk_inference::OpenAILMInvoker> _build_openai_lm_invoker(const std::string& model_id,
                                                                         const Value& credentials) {
  const std::string model = zelk::py::strip(model_id);
  if (model.empty() || model.find('/') != std::string::npos) return nullptr;
  if (credentials.is_string())
    return std::make_shared<zelk_inference::OpenAILMInvoker>(
        zelk_inference::OpenAIInvokerOptions{.model_name = model, .api_key = credentials.as_string()});
  if (!credentials.is_map()) return nullptr;
  const Value api_key = get(credentials.as_map(), "api_key");
  if (!api_key.is_string() || zelk::py::strip(api_key.as_string()).empty()) return nullptr;
  zelk_inference::OpenAIInvokerOptions options{.model_name = model, .api_key = api_key.as_string()};
  const Value base_url = get(credentials.as_map(), "base_url");
  if (base_url.is_string() && !zelk::py::strip(base_url.as_string()).empty()) options.base_url = base_url.as_string();
  return std::make_shared<zelk_inference::OpenAILMInvoker>(std::move(options));
}

TransformerLLMConfig _resolve_transformer_llm_config(const ValueMap& text_to_graph_config) {
  Value model_id = get(text_to_graph_config, "model_id");
  if (empty(model_id)) model_id = env_value(ENV_KG_LLM_MODEL_ID);
  const Value explicit_invoker = get(text_to_graph_config, "lm_invoker");
  Value runtime_config = get(text_to_graph_config, "config");
  // Decoded (and refused when malformed) even when an invoker makes it unused.
  if (empty(runtime_config)) runtime_config = _parse_json_env(ENV_KG_LLM_CONFIG_JSON);
  // With an explicit invoker the section's own values are returned as they are, without the
  // environment fallbacks gathered above.
  if (!explicit_invoker.is_null())
    return {explicit_invoker, get(text_to_graph_config, "model_id"), get(text_to_graph_config, "credentials"),
            get(text_to_graph_config, "config")};
  Value credentials = get(text_to_graph_config, "credentials");
  if (credentials.is_null()) credentials = _resolve_credentials_from_env();
  // With no model id, the null invoker and model make read_text_to_graph_settings raise.
  if (model_id.is_null()) return {nullptr, nullptr, credentials, runtime_config};
  if (auto invoker = _build_openai_lm_invoker(_to_text(model_id), credentials))
    return {Value(std::static_pointer_cast<zelk::RuntimeObject>(invoker)), nullptr, nullptr, runtime_config};
  // The built invoker has absorbed model and credentials; otherwise the trimmed model id travels
  // with the credentials.
  return {nullptr, zelk::py::strip(_to_text(model_id)), credentials, runtime_config};
}

// A non-list value, including a JSON object, gives nullopt. Elements are rendered as text, and an
// empty list stays an empty list.
std::optional<std::vector<std::string>> _coerce_optional_string_list(const Value& value) {
  const Value raw = value.is_null() ? _parse_json_env(ENV_KG_ALLOWED_NODES_JSON) : value;
  if (!raw.is_list()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : raw.as_list()) texts.push_back(_to_text(element));
  return texts;
}

// Strings and three-element lists are kept and other elements are dropped silently. Example:
// ["KNOWS", ["A","R","B"], 5] gives two entries. If nothing is kept, the result is nullopt rather
// than an empty list.
std::optional<std::vector<zelk_misc::AllowedRelationship>> _coerce_optional_relationship_list(const Value& value) {
  const Value raw = value.is_null() ? _parse_json_env(ENV_KG_ALLOWED_RELATIONSHIPS_JSON) : value;
  if (!raw.is_list()) return std::nullopt;
  std::vector<zelk_misc::AllowedRelationship> entries;
  for (const auto& element : raw.as_list()) {
    if (element.is_string()) {
      entries.emplace_back(element.as_string());
    } else if (element.is_list() && element.as_list().size() == kTripleLength) {
      const auto& triple = element.as_list();
      entries.emplace_back(std::array<std::string, 3>{_to_text(triple[0]), _to_text(triple[1]), _to_text(triple[2])});
    }
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

// Strings are trimmed and lower-cased, and only "1", "true", "yes" or "on" count as true: " Yes "
// is true, while "no" or "2" are false. Other types go by truthiness.
bool _coerce_bool(const Value& value, bool default_value) {
  if (value.is_null()) return default_value;
  if (value.is_bool()) return value.as_bool();
  if (value.is_string()) {
    const std::string text = zelk::py::lower(zelk::py::strip(value.as_string()));
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  return !empty(value);
}

// Only null or an exactly empty string give the default; "  " reaches parse_int and raises.
std::int64_t _coerce_int(const Value& value, std::int64_t default_value) {
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return default_value;
  constexpr std::string_view kMessage = "Knowledge graph integer configuration must be a valid integer";
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_int()) return value.as_int();
  // Doubles are truncated toward zero (12.9 gives 12, -3.7 gives -3). Non-finite values and
  // magnitudes from 9.2e18 upward raise, which keeps the cast inside int64.
  if (value.is_double()) {
    const double number = value.as_double();
    if (!std::isfinite(number) || std::fabs(number) >= 9.2e18) throw zelk::ValueError(std::string(kMessage));
    return static_cast<std::int64_t>(std::trunc(number));
  }
  if (value.is_string()) {
    try {
      return zelk::py::parse_int(value.as_string());
    } catch (const zelk::ValueError&) {
      throw zelk::ValueError(std::string(kMessage));
    }
  }
  throw zelk::ValueError(std::string(kMessage));
}

}  // namespace detail

}  // namespace zelk_memory::knowledge::builders
