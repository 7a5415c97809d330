/*
 * Turns raw configuration maps into MemoryConfig records and JSON objects into MemoryItem rows,
 * and dumps items back to JSON. MemoryConfigClass::engine_model builds the engine's model once,
 * with provider-list validators for the llm and embedder sections, and derive copies it under
 * another name. validate reads each known key of the input map: vector_store directly, llm,
 * embedder and reranker through read_section, and text and flag fields through the detail helpers,
 * refusing a value of the wrong kind. MemoryItem::from_fields checks one object field by field,
 * and model_dump writes the seven fields in a fixed order.
 */
#include <zelk/mem0/configs/base.hpp>

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/mem0/configs/record.hpp>

namespace zelk::mem0 {

namespace {

using detail::refuse;

// A provider of none is never a member, so a section whose provider is missing fails the list
// check.
bool member(const std::vector<std::string>& list, const std::optional<std::string>& name) {
  return name && std::find(list.begin(), list.end(), *name) != list.end();
}

SectionConfigValidator list_validator(const std::vector<std::string>& providers,
                                      std::string message) {
  // The list is held by reference; both callers pass the never-destroyed engine lists. Provider
  // "foo" fails with "Unsupported LLM provider: foo", and none fails with the suffix "None". The
  // config is answered unchanged.
  return [&providers, message](const std::optional<std::string>& provider, const Value& config) {
    if (!member(providers, provider))
      throw ValidationError(message + (provider ? *provider : std::string("None")));
    return config;
  };
}

struct Section {
  std::optional<std::string> provider;
  Value config = ValueMap{};
};

// {"provider": text, "config": map or none}; provider is validated before config.
Section read_section(std::string_view model, std::string_view key, const Value& raw,
                     std::string default_provider, const SectionConfigValidator& validator) {
  // A null section answers the default provider with an empty config and returns before the
  // validator runs.
  Section section{std::move(default_provider), ValueMap{}};
  if (raw.is_null()) return section;
  if (!raw.is_map()) refuse(model, key, "a valid dictionary or instance of the section model", raw);
  const ValueMap& map = raw.as_map();
  // Without a "provider" key the default provider stays, and the validator checks that default.
  if (const Value* p = map.find("provider")) {
    if (!p->is_string()) refuse(model, std::string(key) + ".provider", "a valid string", *p);
    section.provider = p->as_string();
  }
  if (const Value* c = map.find("config")) {
    if (!c->is_null() && !c->is_map())
      refuse(model, std::string(key) + ".config", "a valid dictionary", *c);
    // An explicit null config becomes an empty map, like a missing one.
    section.config = c->is_null() ? Value(ValueMap{}) : *c;
  }
  // The validator runs only after both kinds are checked, so a config of the wrong kind is refused
  // before an unsupported provider.
  if (validator) section.config = validator(section.provider, section.config);
  return section;
}

}  // namespace

const std::vector<std::string>& engine_llm_providers() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& providers = *new std::vector<std::string>{
      "anthropic", "aws_bedrock", "azure_openai", "azure_openai_structured", "deepseek",
      "gemini",    "groq",        "langchain",    "litellm",                 "lmstudio",
      "minimax",   "ollama",      "openai",       "openai_structured",       "sarvam",
      "together",  "vllm",        "xai"};
  return providers;
}

const std::vector<std::string>& engine_embedder_providers() {
  static const auto& providers = *new std::vector<std::string>{
      "aws_bedrock", "azure_openai", "fastembed", "gemini",   "huggingface", "langchain",
      "lmstudio",    "ollama",       "openai",    "together", "vertexai"};
  return providers;
}

// Answers the raw config value of the named section; "reranker" only when one was configured, and
// none for any other name.
std::optional<Value> MemoryConfig::runtime_link(std::string_view name) const {
  if (name == "llm") return llm.config;
  if (name == "embedder") return embedder.config;
  if (name == "vector_store") return Value(vector_store.config);
  if (name == "reranker" && reranker) return reranker->config;
  return std::nullopt;
}

// The static initialiser builds the model on first call only, and the never-freed pointer keeps it
// alive until process exit.
std::shared_ptr<const MemoryConfigClass> MemoryConfigClass::engine_model() {
  static const auto& model = *new std::shared_ptr<const MemoryConfigClass>([] {
    auto m = std::make_shared<MemoryConfigClass>();
    m->name = "MemoryConfig";
    m->model_fields = std::vector<std::string>{
        "vector_store",  "llm",         "embedder",
        "history_db_path", "graph_store", "reranker",
        "version",       "custom_fact_extraction_prompt", "custom_update_memory_prompt",
        "custom_instructions", "enable_graph"};
    m->validate_llm_config =
        list_validator(engine_llm_providers(), "Unsupported LLM provider: ");
    m->validate_embedder_config =
        list_validator(engine_embedder_providers(), "Unsupported embedding provider: ");
    return std::shared_ptr<const MemoryConfigClass>(std::move(m));
  }());
  return model;
}

// The copy keeps the field list and both validators, so only the name used in errors and in
// model_name differs.
std::shared_ptr<MemoryConfigClass> MemoryConfigClass::derive(std::string new_name) const {
  auto derived = std::make_shared<MemoryConfigClass>(*this);
  derived->name = std::move(new_name);
  return derived;
}

std::shared_ptr<MemoryConfig> MemoryConfigClass::validate(const ValueMap& config) const {
  // Sections are built anew for every configuration: defaults are never shared.
  auto out = std::make_shared<MemoryConfig>();
  out->model_name = name;
  const Value none;
  auto root = [&](std::string_view key) -> const Value& {
    const Value* v = config.find(key);
    return v ? *v : none;
  };
  auto text = [&](std::string_view key) { return detail::optional_text(name, key, root(key)); };

  {
    // vector_store gets no default provider and no validator, and a null config leaves the
    // record's default config in place.
    const Value& raw = root("vector_store");
    if (!raw.is_null()) {
      if (!raw.is_map()) refuse(name, "vector_store", "a valid dictionary", raw);
      const ValueMap& map = raw.as_map();
      if (const Value* p = map.find("provider")) {
        if (!p->is_string()) refuse(name, "vector_store.provider", "a valid string", *p);
        out->vector_store.provider = p->as_string();
      }
      if (const Value* c = map.find("config"); c && !c->is_null()) {
        if (!c->is_map()) refuse(name, "vector_store.config", "a valid dictionary", *c);
        out->vector_store.config = c->as_map();
      }
    }
  }
  Section llm = read_section(name, "llm", root("llm"), "openai", validate_llm_config);
  // value_or only guards the type: read_section has already put the default in place of a missing
  // provider.
  out->llm.provider = llm.provider.value_or("openai");
  out->llm.config = std::move(llm.config);
  Section embedder =
      read_section(name, "embedder", root("embedder"), "openai", validate_embedder_config);
  out->embedder.provider = embedder.provider.value_or("openai");
  out->embedder.config = std::move(embedder.config);
  // A reranker exists only for a non-null key; its provider defaults to the empty string and is
  // not checked.
  if (!root("reranker").is_null()) {
    Section reranker = read_section(name, "reranker", root("reranker"), "", nullptr);
    out->reranker = RerankerConfig{reranker.provider.value_or(""), std::move(reranker.config)};
  }
  out->history_db_path = text("history_db_path");
  // version is replaced only when given as text, so a null keeps the record's default.
  if (auto version = text("version")) out->version = *version;
  out->custom_fact_extraction_prompt = text("custom_fact_extraction_prompt");
  out->custom_update_memory_prompt = text("custom_update_memory_prompt");
  out->custom_instructions = text("custom_instructions");
  // graph_store is stored raw, without any check.
  out->graph_store = root("graph_store");
  if (!root("enable_graph").is_null())
    out->enable_graph = detail::boolean(name, "enable_graph", root("enable_graph"));
  return out;
}

// Any failure throws a ValidationError whose message names the field, the expected kind and the
// input's type.
MemoryItem MemoryItem::from_fields(Json fields) {
  auto fail = [](std::string_view field, std::string_view want, const Json& v) {
    throw ValidationError("1 validation error for MemoryItem\n" + std::string(field) +
                          "\n  Input should be " + std::string(want) + " [input_type=" +
                          std::string(v.type_name()) + "]");
  };
  // A non-object input is reported under the field name "__root__".
  if (!fields.is_object()) fail("__root__", "a valid dictionary", fields);
  MemoryItem item;
  bool has_id = false, has_memory = false;
  // Fields are checked in the object's order and the first bad one throws, so only one error is
  // ever reported.
  for (auto entry = fields.begin(); entry != fields.end(); ++entry) {
    const std::string& key = entry.key();
    Json& v = entry.value();
    auto opt_text = [&]() -> std::optional<std::string> {
      if (v.is_null()) return std::nullopt;
      if (!v.is_string()) fail(key, "a valid string", v);
      // fields is taken by value, so text is moved out of it rather than copied.
      return std::move(v.get_ref<std::string&>());
    };
    if (key == "id") {
      if (!v.is_string()) fail(key, "a valid string", v);
      item.id = std::move(v.get_ref<std::string&>());
      has_id = true;
    } else if (key == "memory") {
      if (!v.is_string()) fail(key, "a valid string", v);
      item.memory = std::move(v.get_ref<std::string&>());
      has_memory = true;
    } else if (key == "hash") {
      item.hash = opt_text();
    } else if (key == "metadata") {
      if (!v.is_null() && !v.is_object()) fail(key, "a valid dictionary", v);
      // A null metadata leaves item.metadata empty, and model_dump then writes null.
      if (!v.is_null()) item.metadata = std::move(v);
    } else if (key == "score") {
      if (!v.is_null() && !v.is_number()) fail(key, "a valid number", v);
      // Any JSON number, integers included, is read as a double.
      if (!v.is_null()) item.score = v.get<double>();
    } else if (key == "created_at") {
      item.created_at = opt_text();
    } else if (key == "updated_at") {
      item.updated_at = opt_text();
    } else {
      throw ValidationError("1 validation error for MemoryItem\n" + key +
                            "\n  Extra inputs are not permitted");
    }
  }
  // Required fields are checked after the loop, so a bad extra key is reported before a missing
  // id, and a missing id before a missing memory.
  if (!has_id) throw ValidationError("1 validation error for MemoryItem\nid\n  Field required");
  if (!has_memory)
    throw ValidationError("1 validation error for MemoryItem\nmemory\n  Field required");
  return item;
}

// The const overload copies the item and dumps the copy, so the original keeps its values.
Json MemoryItem::model_dump(const std::set<std::string>& exclude) const& { return MemoryItem(*this).model_dump(exclude); }

Json MemoryItem::model_dump(const std::set<std::string>& exclude) && {
  // The keys are distinct, so each member is appended to a map of its final size.
  Json out = Json::object();
  Json::object_t& members = out.get_ref<Json::object_t&>();
  members.reserve(7);
  auto put = [&](std::string_view key, Json&& value) {
    // An empty exclude set skips the lookup. Excluding {"hash", "score"} leaves id, memory,
    // metadata, created_at and updated_at, in that order.
    if (exclude.empty() || !exclude.count(std::string(key))) members.emplace_back(std::string(key), std::move(value));
  };
  // Unset optional fields are written as null rather than left out.
  auto opt = [](auto& o) -> Json { return o ? Json(std::move(*o)) : Json(nullptr); };
  put("id", std::move(id));
  put("memory", std::move(memory));
  put("hash", opt(hash));
  put("metadata", opt(metadata));
  put("score", opt(score));
  put("created_at", opt(created_at));
  put("updated_at", opt(updated_at));
  return out;
}

}  // namespace zelk::mem0
