#include <zelk_memory/config.hpp>

namespace zelk_memory::builder::memory_manager {

zelk::ValueMap Neo4jGraphStoreConfig::to_config_dict() const {
  return zelk::ValueMap{{"uri", uri},
                        {"user", user},
                        {"password", password},
                        {"max_connection_pool_size", max_connection_pool_size}};
}

}  // namespace zelk_memory::builder::memory_manager
