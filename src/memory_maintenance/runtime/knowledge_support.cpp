#include "memory_maintenance/runtime/knowledge_support.hpp"

namespace zelk_memory::memory_maintenance::runtime {

std::optional<MemoryMaintenanceKnowledgeSupport> build_memory_maintenance_knowledge_support(
    std::shared_ptr<clients::BaseMemoryClient> memory_client,
    const std::optional<MemoryMaintenanceKnowledgeGraph>& knowledge_graph) {
  if (!knowledge_graph) return std::nullopt;
  auto extractor = knowledge_graph->build_extractor();
  auto knowledge_client = knowledge_graph->build_knowledge_client();
  auto coordinator = std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
      std::move(memory_client), knowledge::orchestration::KnowledgeOrchestratorOptions{
                                    .text_to_graph_extractor = std::move(extractor), .knowledge_client = knowledge_client});
  return MemoryMaintenanceKnowledgeSupport{.coordinator = std::move(coordinator),
                                           .knowledge_client = std::move(knowledge_client)};
}

}  // namespace zelk_memory::memory_maintenance::runtime
