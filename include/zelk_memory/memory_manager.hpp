#pragma once
// MemoryManager: what a host application creates to keep and use long-term memories.
//
//   zelk_memory::MemoryManager memory({.api_key = "m0-key", .host = "http://127.0.0.1:8888"});
//   auto kept = co_await memory.add("u1", "a1", {.messages = conversation});
//   auto found = co_await memory.search("tea", {.user_id = "u1", .agent_id = "a1"});
//   co_await memory.aclose();
//
// The constructor builds the memory client with build_from_env (from the arguments and the
// environment, or from a configuration), a retrieval touch batcher that records in the
// background when searched memories were last retrieved, and, when the configuration has a
// "reranker" section with the provider "zelk_retrieval_similarity", a reranking search that
// reorders search results by embedding similarity. Every operation forwards one call to the
// client (a search to the reranking search when there is one); the writes first remove the
// library-owned metadata key "retrieved_at". The manager catches, wraps and logs nothing:
// what the client raises reaches the caller unchanged.
//
// The writes pass the memory input guardrail first: it is built once, on the first add or
// update, off the caller's loop, and a refused or failing check stores nothing (add answers an
// empty list, update none). Invalid guardrail settings, and a failed set-up of a guardrail that
// was configured explicitly, raise from that write and from every later one.
//
// A configuration with a non-empty "knowledge_graph" option builds the knowledge orchestrator
// (the default extractor and knowledge client, and the reranking search when there is one):
// every operation then goes through it, so the graph follows the memories and searches return
// facts too.
//
// Last, the constructor registers the configuration's scheduled maintenance (its Elasticsearch
// vector store, its persistent SQLite history file) with the process-wide maintenance schedulers;
// that builds no client and opens no connection. The registration is given up at most once: by
// aclose, when the manager is destroyed, or at normal process exit. Managers of one store share
// its scheduler, which stops when the last of them gives its registration up.
#include <zelk/compiler.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/task.hpp>
#include <zelk/warnings.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_memory/backends/base.hpp>
#include <zelk_memory/clients/memory_client.hpp>
#include <zelk_memory/clients/retrieval_reranking.hpp>
#include <zelk_memory/memory_maintenance/settings.hpp>
#include <zelk_memory/utils/release_hook.hpp>
#include <zelk_memory/utils/retrieval.hpp>

namespace zelk::testing {
struct MemoryManagerTestAccess;
}

namespace zelk_memory::guardrails::memory_input_guardrail {
class MemoryInputGuardrail;
}

namespace zelk_memory::knowledge::orchestration {
class MemoryKnowledgeOrchestrator;
}
namespace zelk_memory::memory_manager {

namespace aio = zelk::aio;

// Named-only constructor arguments of MemoryManager; each defaults to none.
struct MemoryManagerOptions {
  // Passed to client construction, where only the environment road uses it.
  std::optional<std::string> api_key;
  // Custom memory-handling instruction for the client.
  std::optional<std::string> instruction;
  // Host of a self-hosted Mem0 server, for the environment road.
  std::optional<std::string> host;
  // None or an empty mapping: the client comes from the arguments and the environment. A
  // configuration object or a non-empty mapping: the configured backend.
  backends::MemoryConfigInput config;
  // Deprecated and ignored: any value, false included, only issues a deprecation warning.
  std::optional<bool> use_knowledge_graph;
  // Settings of this manager's scheduled maintenance; none: read from the environment (only when
  // the configuration has something to maintain).
  std::optional<memory_maintenance::MemoryMaintenanceSettings> maintenance_settings;
};

// The manager may be destroyed on any thread, also while its operations are pending: they hold
// the client and what else they use, never the manager.
class MemoryManager {
 public:
  // Errors of client construction, of the "reranker" section's validation, of the knowledge
  // builders (a knowledge graph without a usable model or graph store) and of the maintenance
  // registration (invalid maintenance variables in the environment) propagate.
  explicit MemoryManager(MemoryManagerOptions options = {});
  // Runs the release hooks that are still pending.
  ~MemoryManager();
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  // Keeps what is worth remembering of the messages; answers the memories created.
  aio::Task<std::vector<zelk_core::Chunk>> add(std::string user_id, std::string agent_id,
                                               clients::AddOptions options = {});
  // Memories matching the query. The identifiers of the stored vector memories among them go
  // to the touch batcher; the answer itself is the routed call's, unchanged.
  aio::Task<std::vector<zelk_core::Chunk>> search(std::string query, clients::SearchOptions options = {});
  aio::Task<std::vector<zelk_core::Chunk>> list_memories(clients::ListMemoriesOptions options = {});
  aio::Task<std::vector<zelk_core::Chunk>> delete_(clients::DeleteOptions options = {});
  aio::Task<std::vector<zelk_core::Chunk>> delete_by_user_query(std::string query,
                                                                clients::DeleteByUserQueryOptions options = {});
  // The updated memory, or none.
  aio::Task<std::optional<zelk_core::Chunk>> update(std::string memory_id, clients::UpdateOptions options = {});

  // Cancels and awaits pending retrieval bookkeeping, then runs the release hooks (closing the
  // batcher, giving the maintenance registration up). The client stays open: every operation
  // still works, but searches no longer record retrieval times.
  aio::Task<void> aclose();

 private:
  friend struct zelk::testing::MemoryManagerTestAccess;

  // Tests hand the client in; everything else is wired as by the public constructor.
  MemoryManager(std::shared_ptr<clients::BaseMemoryClient> client, MemoryManagerOptions options);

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
