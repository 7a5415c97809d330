#pragma once
// The engine's configuration model: sections for the vector store, the LLM, the embedder and
// the reranker, the history path and the prompt options. The model itself is a class object
// (MemoryConfigClass) bound at two sites of the EngineSurface, so that a derived variant can be
// bound and the engine's own restored.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk/runtime_links.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

// {"provider", "config"} of one component. `config` is kept as given: it may hold runtime
// objects (LM invoker, LM component, EM invoker) by reference.
struct VectorStoreConfig {
  std::string provider = "elasticsearch";
  ValueMap config;
};
struct LlmConfig {
  std::string provider = "openai";
  Value config = ValueMap{};
};
struct EmbedderConfig {
  std::string provider = "openai";
  Value config = ValueMap{};
};
struct RerankerConfig {
  std::string provider;
  Value config = ValueMap{};
};

// The engine's own provider lists, which the section validators check (not the registries).
const std::vector<std::string>& engine_llm_providers();
const std::vector<std::string>& engine_embedder_providers();

// A validated engine configuration. A runtime object, since the engine links it as "config" and
// the library's patches set `custom_fact_extraction_prompt` on it.
struct MemoryConfig : public RuntimeObject, public RuntimeLinks {
  VectorStoreConfig vector_store;
  LlmConfig llm;
  EmbedderConfig embedder;
  std::optional<std::string> history_db_path;
  std::optional<RerankerConfig> reranker;
  std::string version = "v1.1";
  std::optional<std::string> custom_fact_extraction_prompt;
  std::optional<std::string> custom_update_memory_prompt;
  std::optional<std::string> custom_instructions;
  Value graph_store;
  bool enable_graph = false;
  // Name of the model class that validated it.
  std::string model_name;

  std::string type_name() const override { return model_name; }
  // "llm", "embedder", "vector_store", "reranker": that section's config value.
  std::optional<Value> runtime_link(std::string_view name) const override;
};

// Validator of a section's "config": (provider validated so far or none, raw config) -> the
// config to keep (the same value), or ValidationError.
using SectionConfigValidator =
    std::function<Value(const std::optional<std::string>& provider, const Value& config)>;

class MemoryConfigClass {
 public:
  std::string name = "MemoryConfig";
  // Declared field names; none models a class without a field map.
  std::optional<std::vector<std::string>> model_fields;
  SectionConfigValidator validate_llm_config;
  SectionConfigValidator validate_embedder_config;

  // The engine's own model.
  static std::shared_ptr<const MemoryConfigClass> engine_model();

  // A variant of this model: every field and validator copied, under a new name; the caller
  // replaces the validators it needs (they replace, never chain).
  std::shared_ptr<MemoryConfigClass> derive(std::string new_name) const;

  // Validates an engine-native map: known root keys are read, others ignored; each section
  // validates "provider" (a text) before "config". ValidationError on a bad value.
  std::shared_ptr<MemoryConfig> validate(const ValueMap& config) const;
};
using MemoryConfigClassPtr = std::shared_ptr<const MemoryConfigClass>;

// The engine's memory-item record, validated field by field.
struct MemoryItem {
  std::string id;
  std::string memory;
  std::optional<std::string> hash;
  std::optional<Json> metadata;
  std::optional<double> score;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // MemoryItem(**fields): ValidationError for a value of the wrong kind, a missing "id" or
  // "memory", or an unknown field. The texts move out of `fields`.
  static MemoryItem from_fields(Json fields);
  // The fields in declaration order, without those in `exclude`; an item about to go moves its
  // texts into the dump.
  Json model_dump(const std::set<std::string>& exclude = {}) const&;
  Json model_dump(const std::set<std::string>& exclude = {}) &&;
};

}  // namespace zelk::mem0
