#pragma once
// What scheduled maintenance takes of a memory configuration, read once when a registration
// resolves it (registration.hpp) and shared, unchanged, by every runner and run of that
// registration: the targets and their keys, the vector store's connection, and how a run builds
// its memory client and its knowledge components.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <zelk_memory/memory_client.hpp>
#include "knowledge/contracts/base.hpp"
#include "memory_maintenance/store/factory.hpp"

namespace zelk_memory::memory_maintenance::runtime {

// The memory client's own arguments, which a registration is given beside the configuration.
struct MemoryClientArguments {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
};

// The knowledge graph a run synchronises its changes into. Each call builds a new component.
struct MemoryMaintenanceKnowledgeGraph {
  std::function<std::shared_ptr<knowledge::contracts::BaseTextToGraphExtractor>()> build_extractor;
  std::function<std::shared_ptr<knowledge::contracts::BaseKnowledgeClient>()> build_knowledge_client;
};

struct MemoryMaintenanceConfig {
  // The vector store; its key, trimmed and none when blank, also when it cannot be maintained.
  store::MaintenanceVectorStore vector_store;
  // The key of the engine's persistent SQLite history file, when there is one.
  std::optional<std::string> sqlite_history_scheduler_key;
  // A new memory client on the configuration as it was at registration.
  std::function<std::shared_ptr<clients::BaseMemoryClient>(const MemoryClientArguments&)> build_memory_client;
  // None: the configuration has no knowledge graph.
  std::optional<MemoryMaintenanceKnowledgeGraph> knowledge_graph;

  // A scannable store with a key.
  bool vector_maintenance_supported() const { return vector_store.scannable() && vector_store.scheduler_key.has_value(); }
};

}  // namespace zelk_memory::memory_maintenance::runtime
