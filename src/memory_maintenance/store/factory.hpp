#pragma once
// What scheduled maintenance needs of a configuration's vector store: its scheduler key, and for
// an Elasticsearch store, the connection every run's scanner is built over.
//
//   const MaintenanceVectorStore store = read_maintenance_vector_store(configuration_map);
//   if (store.scannable()) {
//     ... lease id store.scheduler_key ...
//     auto scanner = store.build_scanner();  // a new one each call; raises the section's error
//     co_await scanner->store_cleanup()->close();
//   }
//
// The vector-store section is "memory_store" when that holds a map (even an empty one), else
// "vector_store" when that does (public or engine-native shape). The section is read once, into
// a value that shares nothing with the caller's map; unusable input never raises here and
// nothing here logs.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <zelk/value.hpp>
#include "memory_maintenance/store/elasticsearch.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace detail {
inline constexpr std::string_view PUBLIC_MEMORY_STORE_KEY = "memory_store";
inline constexpr std::string_view NATIVE_VECTOR_STORE_KEY = "vector_store";
inline constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";
}  // namespace detail

// A configuration's vector store as maintenance sees it.
struct MaintenanceVectorStore {
  // The section's scheduler key (identity.hpp), for any provider with a non-blank name, or none.
  std::optional<std::string> scheduler_key;
  // Only for a provider that, trimmed and lower-cased, is "elasticsearch": the connection, or the
  // error reading it raised, which every scanner build raises again.
  std::variant<std::monostate, ElasticsearchMaintenanceConnection, std::exception_ptr> elasticsearch;

  bool scannable() const noexcept { return !std::holds_alternative<std::monostate>(elasticsearch); }
  // A new ElasticsearchMemoryMaintenanceScanner, or null when the store is not scannable. The
  // caller owns and closes it.
  std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_scanner() const;
};

// The vector store of a configuration map; nothing (no key, not scannable) without a section.
MaintenanceVectorStore read_maintenance_vector_store(const zelk::ValueMap& configuration);

}  // namespace zelk_memory::memory_maintenance::store
