#pragma once
// MemoryManager's wiring: the client and the collaborators its operations use. Each operation's
// frame holds this state by shared pointer, never the manager; the release hooks are the
// manager's alone and run when it goes, whatever is still pending.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/py/datetime.hpp>
#include <zelk/warnings.hpp>
#include <zelk_memory/memory_manager.hpp>
#include "clients/retrieval_reranking.hpp"
#include "config/resolved.hpp"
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
  // Every constructor step after the client's, on the configuration as the constructor read it.
  void wire(const MemoryManagerOptions& options, const config::ResolvedMemoryConfig& config);
  // None unless the section payload has a reranker of the similarity provider.
  std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch>
  _build_retrieval_reranking_search(const config::ResolvedMemoryConfig& config) const;
  // None for an empty "knowledge_graph" option.
  std::shared_ptr<knowledge::orchestration::MemoryKnowledgeOrchestrator> _build_knowledge_orchestrator(
      const config::ResolvedMemoryConfig& config) const;
  // Runs the hook when it is still pending; its error propagates.
  static void _run_finalizer(const std::shared_ptr<utils::ReleaseHook>& finalizer);

  // The one guardrail build of this manager: a thread-safe once-result that every writer, on
  // any loop, awaits without owning it.
  struct GuardrailBuild;

  // The guardrail of the writes (none: writes go unchecked), built on the first call.
  static aio::Task<std::shared_ptr<const guardrails::memory_input_guardrail::MemoryInputGuardrail>>
  _get_memory_input_guardrail(std::shared_ptr<GuardrailBuild> build);

  using Orchestrator = std::shared_ptr<knowledge::orchestration::MemoryKnowledgeOrchestrator>;

  std::shared_ptr<clients::BaseMemoryClient> client_;
  // Shared with pending searches; the finalizer (the manager's alone) closes it when the
  // manager goes, so a search that ends later records nothing.
  std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> retrieval_touch_batcher_;
  std::shared_ptr<utils::ReleaseHook> retrieval_touch_batcher_finalizer_;
  std::shared_ptr<GuardrailBuild> memory_input_guardrail_build_;
  std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch> retrieval_reranking_search_;
  Orchestrator knowledge_orchestrator_;
  // Gives the maintenance registration up; null when nothing was registered.
  std::shared_ptr<utils::ReleaseHook> memory_maintenance_scheduler_finalizer_;
};

}  // namespace zelk_memory::memory_manager
