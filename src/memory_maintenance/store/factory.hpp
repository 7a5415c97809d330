#pragma once
// From a memory configuration to what scheduled maintenance needs of its vector store: whether the
// store can be scanned (Elasticsearch only), a new scanner over it, and its scheduler key.
//
//   auto config = MemoryManagerConfig::builder().build();
//   if (supports_memory_maintenance_store_scanner_from_manager_config(config)) {
//     auto key = build_memory_maintenance_scheduler_key_from_manager_config(config);  // lease id
//     auto scanner = build_memory_maintenance_store_scanner_from_manager_config(config);
//     ...
//     co_await scanner->store_cleanup()->close();
//   }
//
// A configuration is a MemoryManagerConfig, a text-keyed map in the public shape (section under
// "memory_store") or the engine-native shape (under "vector_store"), or any other value, which
// answers false or none. The vector-store section is "memory_store" when that holds a map (even
// an empty one), else "vector_store" when that does. Every call works on its own copy of the
// section and changes nothing of the caller's; unusable input never raises and nothing here logs.
//
// Functions whose names start with "_" are internal; they are public so that tests can check
// each step.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace detail {
inline constexpr std::string_view PUBLIC_MEMORY_STORE_KEY = "memory_store";
inline constexpr std::string_view NATIVE_VECTOR_STORE_KEY = "vector_store";
inline constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";
}  // namespace detail

// True when the section's "provider", trimmed and lower-cased, is "elasticsearch"; nothing else of
// the section is looked at.
bool supports_memory_maintenance_store_scanner_from_manager_config(
    const builder::memory_manager::MemoryManagerConfig& config);
bool supports_memory_maintenance_store_scanner_from_manager_config(const zelk::Value& config);

// A new ElasticsearchMemoryMaintenanceScanner over the whole section (provider, config and the
// rest), or null when the store is not supported. The caller owns and closes it. The scanner's
// errors reach the caller ("Elasticsearch memory-maintenance scan requires a config mapping.",
// "... requires collection_name.").
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const builder::memory_manager::MemoryManagerConfig& config);
std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const zelk::Value& config);

// The section's scheduler key (identity.hpp), for any provider with a non-blank name, or none.
std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(
    const builder::memory_manager::MemoryManagerConfig& config);
std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(const zelk::Value& config);

// A private copy of the configuration as a map (to_dict of a MemoryManagerConfig), or none for a
// value that is not a map.
std::optional<zelk::ValueMap> _config_to_dict(const builder::memory_manager::MemoryManagerConfig& config);
std::optional<zelk::ValueMap> _config_to_dict(const zelk::Value& config);
// A private copy of the vector-store section, or none.
std::optional<zelk::ValueMap> _resolve_vector_store_payload(const builder::memory_manager::MemoryManagerConfig& config);
std::optional<zelk::ValueMap> _resolve_vector_store_payload(const zelk::Value& config);

}  // namespace zelk_memory::memory_maintenance::store
