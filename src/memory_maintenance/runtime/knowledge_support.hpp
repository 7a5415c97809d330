#pragma once
// The knowledge graph side of one scheduled maintenance run: an orchestrator over the run's
// memory client, which the run uses as its mutation coordinator, and the knowledge client that
// the run owns and releases when it ends. Nothing is cached between runs: every run builds a
// fresh extractor, knowledge client and orchestrator.
//
//   if (auto support = build_memory_maintenance_knowledge_support(memory_client, config.knowledge_graph)) {
//     ... job with support->coordinator ...
//     then release support->knowledge_client
//   }
#include <memory>
#include <optional>

#include <zelk_memory/memory_client.hpp>
#include "knowledge/contracts/base.hpp"
#include "knowledge/orchestration/orchestrator.hpp"
#include "memory_maintenance/runtime/config.hpp"

namespace zelk_memory::memory_maintenance::runtime {

// KG coordinator and resource owned by one scheduled maintenance run.
struct MemoryMaintenanceKnowledgeSupport {
  std::shared_ptr<knowledge::orchestration::MemoryKnowledgeOrchestrator> coordinator;
  std::shared_ptr<knowledge::contracts::BaseKnowledgeClient> knowledge_client;
};

// None without a knowledge graph: then nothing is built. Otherwise the extractor, then the
// knowledge client, and an orchestrator over `memory_client` with those two and no reranking
// search. The builders' errors reach the caller unchanged (an extractor already built is dropped
// when the client's builder fails).
std::optional<MemoryMaintenanceKnowledgeSupport> build_memory_maintenance_knowledge_support(
    std::shared_ptr<clients::BaseMemoryClient> memory_client,
    const std::optional<MemoryMaintenanceKnowledgeGraph>& knowledge_graph);

}  // namespace zelk_memory::memory_maintenance::runtime
