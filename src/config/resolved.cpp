#include "config/resolved.hpp"

#include <variant>

namespace zelk_memory::config {

namespace {

using builder::memory_manager::MemoryManagerConfig;

zelk::ValueMap option_mapping(const zelk::ValueMap& source, std::string_view key) {
  const zelk::Value* value = source.find(key);
  if (value != nullptr && value->is_map()) return value->as_map();
  return {};
}

}  // namespace

const zelk::ValueMap* ResolvedMemoryConfig::payload() const {
  if (!backend || backend->form == BackendConfig::Form::other) return nullptr;
  return &backend->payload;
}

ResolvedMemoryConfig resolve_memory_config(const backends::MemoryConfigInput& config) {
  ResolvedMemoryConfig resolved;
  if (const auto* object = std::get_if<std::shared_ptr<const MemoryManagerConfig>>(&config)) {
    if (*object == nullptr) return resolved;
    BackendConfig backend{.form = BackendConfig::Form::object,
                          .backend_key = (*object)->get_backend_key(),
                          .payload = (*object)->to_dict(),
                          .backend_options = (*object)->get_backend_options()};
    resolved.memory_input_guardrail = option_mapping(backend.backend_options, CONFIG_KEYS.memory_input_guardrail);
    resolved.knowledge_graph = option_mapping(backend.backend_options, CONFIG_KEYS.knowledge_graph);
    resolved.backend = std::move(backend);
    return resolved;
  }
  const auto& value = std::get<zelk::Value>(config);
  if (value.is_null()) return resolved;
  if (!value.is_map()) {
    resolved.backend = BackendConfig{.form = BackendConfig::Form::other};
    return resolved;
  }
  const zelk::ValueMap& mapping = value.as_map();
  if (mapping.empty()) return resolved;
  resolved.memory_input_guardrail = option_mapping(mapping, CONFIG_KEYS.memory_input_guardrail);
  resolved.knowledge_graph = option_mapping(mapping, CONFIG_KEYS.knowledge_graph);
  resolved.backend = BackendConfig{.form = BackendConfig::Form::mapping, .payload = mapping};
  return resolved;
}

}  // namespace zelk_memory::config

namespace zelk_memory::backends {

const builder::memory_manager::MemoryManagerConfig* config_object(const MemoryConfigInput& config) {
  const auto* object = std::get_if<1>(&config);
  return object != nullptr ? object->get() : nullptr;
}

const zelk::ValueMap* config_mapping(const MemoryConfigInput& config) {
  const auto* value = std::get_if<zelk::Value>(&config);
  return value != nullptr && value->is_map() ? &value->as_map() : nullptr;
}

}  // namespace zelk_memory::backends
