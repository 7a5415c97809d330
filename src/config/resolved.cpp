#include "config/resolved.hpp"

#include <variant>

#include "config/payload.hpp"

namespace zelk_memory::config {

namespace {

using builder::memory_manager::MemoryManagerConfig;

zelk::ValueMap option_mapping(const zelk::ValueMap& source, std::string_view key) {
  const zelk::Value* value = source.find(key);
  if (value != nullptr && value->is_map()) return value->as_map();
  return {};
}

// The options a component reads: a configuration object's backend options, a mapping's root keys.
void read_options(ResolvedMemoryConfig& resolved) {
  const BackendConfig& backend = *resolved.backend;
  const zelk::ValueMap& options = backend.form == BackendConfig::Form::object ? backend.backend_options : backend.payload;
  resolved.memory_input_guardrail = option_mapping(options, CONFIG_KEYS.memory_input_guardrail);
  resolved.knowledge_graph = option_mapping(options, CONFIG_KEYS.knowledge_graph);
}

}  // namespace

const zelk::ValueMap* ResolvedMemoryConfig::payload() const {
  if (!backend || backend->form == BackendConfig::Form::other) return nullptr;
  return &backend->payload;
}

ResolvedMemoryConfig ResolvedMemoryConfig::snapshot() const {
  ResolvedMemoryConfig copy;
  if (!backend) return copy;
  BackendConfig copied = *backend;
  copied.payload = clone_memory_config_payload(backend->payload);
  if (!backend->backend_options.empty()) copied.backend_options = clone_memory_config_payload(backend->backend_options);
  copy.backend = std::move(copied);
  if (copy.backend->form != BackendConfig::Form::other) read_options(copy);
  return copy;
}

ResolvedMemoryConfig resolve_memory_config(const backends::MemoryConfigInput& config) {
  ResolvedMemoryConfig resolved;
  if (const auto* object = std::get_if<std::shared_ptr<const MemoryManagerConfig>>(&config)) {
    if (*object == nullptr) return resolved;
    BackendConfig backend{.form = BackendConfig::Form::object,
                          .backend_key = (*object)->get_backend_key(),
                          .payload = (*object)->to_dict(),
                          .backend_options = (*object)->get_backend_options()};
    resolved.backend = std::move(backend);
    read_options(resolved);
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
  resolved.backend = BackendConfig{.form = BackendConfig::Form::mapping, .payload = mapping};
  read_options(resolved);
  return resolved;
}

}  // namespace zelk_memory::config
