#include "memory_maintenance/runtime/knowledge_support.hpp"

#include "builder/memory_manager/validation.hpp"
#include "knowledge/builders/default_builder.hpp"

namespace zelk_memory::memory_maintenance::runtime {

namespace {

template <class Config>
std::optional<MemoryMaintenanceKnowledgeSupport> build_support(std::shared_ptr<clients::BaseMemoryClient> memory_client,
                                                               const Config& config) {
  if (builder::memory_manager::extract_knowledge_graph_config(config).empty()) return std::nullopt;
  auto extractor = knowledge::builders::build_default_text_to_graph_extractor(config);
  auto knowledge_client = knowledge::builders::build_default_knowledge_client(config);
  auto coordinator = std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
      std::move(memory_client), knowledge::orchestration::KnowledgeOrchestratorOptions{
                                    .text_to_graph_extractor = std::move(extractor), .knowledge_client = knowledge_client});
  return MemoryMaintenanceKnowledgeSupport{.coordinator = std::move(coordinator),
                                           .knowledge_client = std::move(knowledge_client)};
}

}  // namespace

std::optional<MemoryMaintenanceKnowledgeSupport> build_memory_maintenance_knowledge_support(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, const backends::MemoryConfigInput& config) {
  if (const auto* value = std::get_if<zelk::Value>(&config)) return build_support(std::move(memory_client), *value);
  if (const auto* object = backends::config_object(config)) return build_support(std::move(memory_client), *object);
  return std::nullopt;
}

}  // namespace zelk_memory::memory_maintenance::runtime
