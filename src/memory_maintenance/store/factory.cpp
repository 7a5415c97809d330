#include <zelk/py/text.hpp>
#include "config/payload.hpp"
#include "memory_maintenance/store/elasticsearch.hpp"
#include "memory_maintenance/store/factory.hpp"
#include "memory_maintenance/store/identity.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace {

using builder::memory_manager::MemoryManagerConfig;
using zelk::Value;
using zelk::ValueMap;

std::optional<ValueMap> section_of(const std::optional<ValueMap>& config) {
  if (!config) return std::nullopt;
  for (std::string_view key : {detail::PUBLIC_MEMORY_STORE_KEY, detail::NATIVE_VECTOR_STORE_KEY}) {
    const Value* section = config->find(key);
    // The first map wins, even an empty one; any other value is passed over.
    if (section != nullptr && section->is_map()) return config::clone_memory_config_payload(section->as_map());
  }
  return std::nullopt;
}

bool supports(const std::optional<ValueMap>& section) {
  const Value* provider = section ? section->find("provider") : nullptr;
  return provider != nullptr && provider->is_string() &&
         zelk::py::lower(zelk::py::strip(provider->as_string())) == detail::ELASTICSEARCH_PROVIDER;
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> scanner_of(const std::optional<ValueMap>& section) {
  if (!supports(section)) return nullptr;
  return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(*section);
}

std::optional<std::string> key_of(std::optional<ValueMap> section) {
  if (!section) return std::nullopt;
  return build_memory_maintenance_scheduler_key_from_vector_store_config(Value(std::move(*section)));
}

}  // namespace

std::optional<ValueMap> _config_to_dict(const MemoryManagerConfig& config) { return config.to_dict(); }

std::optional<ValueMap> _config_to_dict(const Value& config) {
  if (!config.is_map()) return std::nullopt;
  return config::clone_memory_config_payload(config.as_map());
}

std::optional<ValueMap> _resolve_vector_store_payload(const MemoryManagerConfig& config) {
  return section_of(_config_to_dict(config));
}

std::optional<ValueMap> _resolve_vector_store_payload(const Value& config) {
  return section_of(_config_to_dict(config));
}

bool supports_memory_maintenance_store_scanner_from_manager_config(const MemoryManagerConfig& config) {
  return supports(_resolve_vector_store_payload(config));
}

bool supports_memory_maintenance_store_scanner_from_manager_config(const Value& config) {
  return supports(_resolve_vector_store_payload(config));
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const MemoryManagerConfig& config) {
  return scanner_of(_resolve_vector_store_payload(config));
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const Value& config) {
  return scanner_of(_resolve_vector_store_payload(config));
}

std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(
    const MemoryManagerConfig& config) {
  return key_of(_resolve_vector_store_payload(config));
}

std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(const Value& config) {
  return key_of(_resolve_vector_store_payload(config));
}

}  // namespace zelk_memory::memory_maintenance::store
