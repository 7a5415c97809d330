#include "memory_maintenance/store/factory.hpp"

#include <zelk/py/text.hpp>
#include "memory_maintenance/store/identity.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace {

const zelk::ValueMap* section_of(const zelk::ValueMap& configuration) {
  for (std::string_view key : {detail::PUBLIC_MEMORY_STORE_KEY, detail::NATIVE_VECTOR_STORE_KEY}) {
    const zelk::Value* section = configuration.find(key);
    // The first map wins, even an empty one; any other value is passed over.
    if (section != nullptr && section->is_map()) return &section->as_map();
  }
  return nullptr;
}

bool is_elasticsearch(const zelk::ValueMap& section) {
  const zelk::Value* provider = section.find("provider");
  return provider != nullptr && provider->is_string() &&
         zelk::py::lower(zelk::py::strip(provider->as_string())) == detail::ELASTICSEARCH_PROVIDER;
}

}  // namespace

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> MaintenanceVectorStore::build_scanner() const {
  if (const auto* error = std::get_if<std::exception_ptr>(&elasticsearch)) std::rethrow_exception(*error);
  if (const auto* connection = std::get_if<ElasticsearchMaintenanceConnection>(&elasticsearch)) {
    return std::make_shared<ElasticsearchMemoryMaintenanceScanner>(*connection);
  }
  return nullptr;
}

MaintenanceVectorStore read_maintenance_vector_store(const zelk::ValueMap& configuration) {
  MaintenanceVectorStore store;
  const zelk::ValueMap* section = section_of(configuration);
  if (section == nullptr) return store;
  store.scheduler_key = build_memory_maintenance_scheduler_key_from_vector_store_config(zelk::Value(*section));
  if (!is_elasticsearch(*section)) return store;
  try {
    store.elasticsearch = read_elasticsearch_maintenance_connection(*section);
  } catch (...) {
    // A section the scanner cannot use still has its key; each run fails with this error.
    store.elasticsearch = std::current_exception();
  }
  return store;
}

}  // namespace zelk_memory::memory_maintenance::store
