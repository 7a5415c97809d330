#pragma once
// Test access to a MemoryManager's wiring: a manager built on a client that the test hands in
// (instead of build_from_env), and its private collaborators.
//
//   auto manager = zelk::testing::MemoryManagerTestAccess::with_client(fake_client, {.config = payload});
//   auto& batcher = zelk::testing::MemoryManagerTestAccess::batcher(*manager);
#include <memory>

#include <zelk_memory/memory_manager.hpp>
#include "memory_manager_state.hpp"

namespace zelk::testing {

struct MemoryManagerTestAccess {
  using MemoryManager = zelk_memory::memory_manager::MemoryManager;

  static std::unique_ptr<MemoryManager> with_client(
      std::shared_ptr<zelk_memory::clients::BaseMemoryClient> client,
      zelk_memory::memory_manager::MemoryManagerOptions options = {}) {
    return std::unique_ptr<MemoryManager>(new MemoryManager(std::move(client), std::move(options)));
  }

  static const std::shared_ptr<zelk_memory::clients::BaseMemoryClient>& client(const MemoryManager& manager) {
    return manager.state_->client_;
  }
  static zelk_memory::utils::retrieval::RetrievalTouchBatcher& batcher(MemoryManager& manager) {
    return *manager.state_->retrieval_touch_batcher_;
  }
  static const zelk_memory::utils::ReleaseHook& batcher_finalizer(const MemoryManager& manager) {
    return *manager.state_->retrieval_touch_batcher_finalizer_;
  }
  // Null when the manager registered no maintenance.
  static const zelk_memory::utils::ReleaseHook* maintenance_finalizer(const MemoryManager& manager) {
    return manager.state_->memory_maintenance_scheduler_finalizer_.get();
  }
  static const std::shared_ptr<const zelk_memory::clients::retrieval_reranking::RetrievalRerankingSearch>&
  reranking_search(const MemoryManager& manager) {
    return manager.state_->retrieval_reranking_search_;
  }
};

}  // namespace zelk::testing
