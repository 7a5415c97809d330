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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_client.hpp>
#include <zelk_memory/memory_maintenance.hpp>

namespace zelk::testing {
struct MemoryManagerTestAccess;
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

 // What the manager wired: its client and collaborators, shared with its pending operations.
  struct State;

 private:
  friend struct zelk::testing::MemoryManagerTestAccess;

  // Tests hand the client in; everything else is wired as by the public constructor.
  MemoryManager(std::shared_ptr<clients::BaseMemoryClient> client, MemoryManagerOptions options);

  std::shared_ptr<State> state_;
};

}  // namespace zelk_memory::memory_manager
