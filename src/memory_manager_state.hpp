#pragma once
// MemoryManager's wiring: the client and the collaborators its operations use. Each operation's
// frame takes what it uses by shared pointer, never the manager or this state.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/py/datetime.hpp>
#include <zelk/warnings.hpp>
#include <zelk_memory/memory_manager.hpp>
#include "clients/retrieval_reranking.hpp"
#include "utils/release_hook.hpp"
#include "utils/retrieval.hpp"

namespace zelk_memory::guardrails::memory_input_guardrail {
class MemoryInputGuardrail;
}

namespace zelk_memory::knowledge::orchestration {
class MemoryKnowledgeOrchestrator;
}

namespace zelk_memory::memory_manager {

struct MemoryManager::State {
  static void _warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph,
                                                   zelk::SourceLocation where);
  static std::shared_ptr<clients::BaseMemoryClient> _resolve_client(const MemoryManagerOptions& options);
  // Every constructor step after the client's.
  void wire(const MemoryManagerOptions& options);
  std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch>
  _build_retrieval_reranking_search(const backends::MemoryConfigInput& config) const;
  // None unless the configuration holds a non-empty "knowledge_graph" option.
  std::shared_ptr<knowledge::orchestration::MemoryKnowledgeOrchestrator> _build_knowledge_orchestrator(
      const backends::MemoryConfigInput& config) const;
  // Runs the hook when it is still pending.
  static void _run_finalizer(const std::shared_ptr<utils::ReleaseHook>& finalizer);

  // The one guardrail build of this manager: a thread-safe once-result that every writer, on
  // any loop, awaits without owning it.
  struct GuardrailBuild;

  // The guardrail of the writes (none: writes go unchecked), built on the first call.
  static aio::Task<std::shared_ptr<const guardrails::memory_input_guardrail::MemoryInputGuardrail>>
  _get_memory_input_guardrail(std::shared_ptr<GuardrailBuild> build, backends::MemoryConfigInput config);

  // The operations' frames: each takes what it uses by shared pointer, never the manager.
  using Orchestrator = std::shared_ptr<knowledge::orchestration::MemoryKnowledgeOrchestrator>;
  static aio::Task<std::vector<zelk_core::Chunk>> add_op(std::shared_ptr<clients::BaseMemoryClient> client,
                                                         Orchestrator orchestrator,
                                                         std::shared_ptr<GuardrailBuild> guardrail_build,
                                                         backends::MemoryConfigInput guardrail_config,
                                                         std::string user_id, std::string agent_id,
                                                         clients::AddOptions options);
  static aio::Task<std::vector<zelk_core::Chunk>> search_op(
      std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator,
      std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch> reranking_search,
      std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> touch_batcher, std::string query,
      clients::SearchOptions options);
  static aio::Task<std::vector<zelk_core::Chunk>> list_memories_op(std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator,
                                                                   clients::ListMemoriesOptions options);
  static aio::Task<std::vector<zelk_core::Chunk>> delete_op(std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator,
                                                            clients::DeleteOptions options);
  static aio::Task<std::vector<zelk_core::Chunk>> delete_by_user_query_op(
      std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator, std::string query,
      clients::DeleteByUserQueryOptions options);
  static aio::Task<std::optional<zelk_core::Chunk>> update_op(std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator,
                                                              std::shared_ptr<GuardrailBuild> guardrail_build,
                                                              backends::MemoryConfigInput guardrail_config,
                                                              std::string memory_id, clients::UpdateOptions options);
  static aio::Task<void> aclose_op(std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> touch_batcher,
                                   std::weak_ptr<utils::ReleaseHook> touch_batcher_finalizer,
                                   std::weak_ptr<utils::ReleaseHook> maintenance_finalizer);

  std::shared_ptr<clients::BaseMemoryClient> client_;
  // Shared with pending searches; the finalizer (the manager's alone) closes it when the
  // manager goes, so a search that ends later records nothing.
  std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> retrieval_touch_batcher_;
  std::shared_ptr<utils::ReleaseHook> retrieval_touch_batcher_finalizer_;
  backends::MemoryConfigInput memory_input_guardrail_config_;
  std::shared_ptr<GuardrailBuild> memory_input_guardrail_build_;
  std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch> retrieval_reranking_search_;
  Orchestrator knowledge_orchestrator_;
  // Gives the maintenance registration up; null when nothing was registered.
  std::shared_ptr<utils::ReleaseHook> memory_maintenance_scheduler_finalizer_;
};

}  // namespace zelk_memory::memory_manager
