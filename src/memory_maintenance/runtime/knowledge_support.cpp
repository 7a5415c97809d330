#include "memory_maintenance/runtime/knowledge_support.hpp"

#include "config/resolved.hpp"
#include "knowledge/builders/default_builder.hpp"

namespace zelk_memory::memory_maintenance::runtime {

std::optional<MemoryMaintenanceKnowledgeSupport> build_memory_maintenance_knowledge_support(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, const backends::MemoryConfigInput& config) {
  const zelk::ValueMap knowledge_graph = config::resolve_memory_config(config).knowledge_graph;
  if (knowledge_graph.empty()) return std::nullopt;
  namespace builders = knowledge::builders;
  auto extractor = builders::build_default_text_to_graph_extractor(builders::read_text_to_graph_settings(knowledge_graph));
  auto knowledge_client =
      builders::build_default_knowledge_client(builders::read_graph_data_store_settings(knowledge_graph));
  auto coordinator = std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
      std::move(memory_client), knowledge::orchestration::KnowledgeOrchestratorOptions{
                                    .text_to_graph_extractor = std::move(extractor), .knowledge_client = knowledge_client});
  return MemoryMaintenanceKnowledgeSupport{.coordinator = std::move(coordinator),
                                           .knowledge_client = std::move(knowledge_client)};
}

}  // namespace zelk_memory::memory_maintenance::runtime
