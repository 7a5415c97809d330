#pragma once
// Neo4j connection settings of the knowledge graph, as the knowledge-graph builder takes them.
#include <cstdint>
#include <string>

#include <zelk/value.hpp>
#include <zelk_memory/builder/memory_manager/shared.hpp>

namespace zelk_memory::builder::memory_manager {

// Immutable; nothing is checked. Built by position or by name:
//   Neo4jGraphStoreConfig{"bolt://localhost:7687", "neo4j", "secret"}
struct Neo4jGraphStoreConfig {
  const std::string uri;
  const std::string user;
  const std::string password;
  const std::int64_t max_connection_pool_size =
      DEFAULTS.knowledge_graph_neo4j_max_connection_pool_size;

  // {"uri", "user", "password", "max_connection_pool_size"}; the password in clear.
  zelk::ValueMap to_config_dict() const;

  friend bool operator==(const Neo4jGraphStoreConfig&, const Neo4jGraphStoreConfig&) = default;
};

}  // namespace zelk_memory::builder::memory_manager
