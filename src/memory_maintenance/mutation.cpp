#include "memory_maintenance/mutation.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::memory_maintenance {

DurableMemoryMaintenanceMutationCoordinator::DurableMemoryMaintenanceMutationCoordinator(
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator, PersistFailures persist_failures)
    : coordinator_(std::move(coordinator)), persist_failures_(std::move(persist_failures)) {
  if (!coordinator_) throw zelk::ValueError("coordinator must not be None");
  if (!persist_failures_) throw zelk::ValueError("persist_failures must not be None");
}

zelk::aio::Task<MemoryMaintenanceMutationResult>
DurableMemoryMaintenanceMutationCoordinator::synchronize_maintenance_mutations(
    std::vector<zelk_core::Chunk> updated_memories, std::vector<zelk_core::Chunk> deleted_memories) {
  // Held by the coroutine, so the steps do not depend on this object staying alive.
  auto coordinator = coordinator_;
  auto persist_failures = persist_failures_;
  auto result =
      co_await coordinator->synchronize_maintenance_mutations(std::move(updated_memories), std::move(deleted_memories));
  if (result.has_failed_rows()) co_await persist_failures(result);
  co_return result;
}

}  // namespace zelk_memory::memory_maintenance
