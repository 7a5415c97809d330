#pragma once
// Retrieval-based retention: deletes stored memories that nobody retrieved (or, lacking a
// retrieval marker, changed) within the retention window. The store is streamed page by page
// against one UTC cutoff fixed at the start of the run; candidates go in batches of 100 to the
// scanner's conditional delete, which reads each again and deletes only rows still stale, and the
// rows it deleted are reported to the mutation coordinator.
//
//   MemoryRetentionJob job(scanner, coordinator);
//   auto result = co_await job.run({.retention_days = 30, .renew_lease = renew});
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <zelk/aio/event_loop.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_core/chunk.hpp>
#include "memory_maintenance/errors.hpp"
#include <zelk_memory/memory_maintenance.hpp>

namespace zelk_memory::memory_maintenance {

class MemoryMaintenanceMutationCoordinator;
namespace store {
class BaseMemoryMaintenanceStoreScanner;
class RetentionCandidateDeleter;
}  // namespace store

namespace detail {
inline constexpr std::int64_t RETENTION_SCAN_PAGE_SIZE = 100;
inline constexpr std::size_t RETENTION_DELETE_BATCH_SIZE = 100;
}  // namespace detail

// The counters of one retention pass, changed in place while it runs.
struct MemoryRetentionRunResult {
  std::int64_t scanned_memories = 0;                       // rows read and judged
  std::int64_t resolved_memories = 0;                      // of those, with an ownership partition
  std::int64_t candidate_memories = 0;                     // stale rows queued for the delete
  std::int64_t deleted_memories = 0;                       // reported deleted by the store
  std::int64_t skipped_important_memories = 0;             // marked important
  std::int64_t skipped_invalid_timestamp_memories = 0;     // no readable reference instant
  std::int64_t skipped_invalid_retrieved_at_memories = 0;  // unreadable retrieval marker
  std::int64_t skipped_missing_partition_metadata = 0;     // no ownership partition
  std::int64_t skipped_recheck_memories = 0;               // left in place after the re-read
  std::int64_t conflicted_delete_memories = 0;             // left in place after a version conflict
  std::int64_t failed_delete_memories = 0;                 // delete failed for another reason
  friend bool operator==(const MemoryRetentionRunResult&, const MemoryRetentionRunResult&) = default;
};

class MemoryRetentionJob {
 public:
  // Stores both; checks and calls nothing. `mutation_coordinator` may be null.
  explicit MemoryRetentionJob(std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                              std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator = nullptr);

  struct RunArguments {
    std::int64_t retention_days = DEFAULT_MEMORY_RETENTION_DAYS;  // at least 1
    // The start of the run for the cutoff (none: now). A time without an offset is taken as UTC.
    std::optional<zelk::py::DateTime> run_started_at;
    RenewLease renew_lease;  // awaited before every page and every delete batch
  };

  // zelk::ValueError "retention_days must be at least 1" (before anything else), or when the
  // cutoff falls outside the representable range; MemoryMaintenanceLeaseLostError when the lease
  // confirmation answers false. Errors of the scanner, the delete and the coordinator pass
  // through. A scanner without conditional deletes gives a warning and the empty result.
  zelk::aio::Task<MemoryRetentionRunResult> run(RunArguments arguments);
  zelk::aio::Task<MemoryRetentionRunResult> run() { return run(RunArguments{}); }

  // Internal: judges one row against `cutoff` and counts it; true for a candidate.
  static bool _is_retention_candidate(const zelk_core::Chunk& memory, const zelk::py::DateTime& cutoff,
                                      MemoryRetentionRunResult& result);

 private:
  zelk::aio::Task<void> _flush_delete_candidates(store::RetentionCandidateDeleter& deleter,
                                                 std::vector<zelk_core::Chunk> candidates,
                                                 const zelk::py::DateTime& cutoff, MemoryRetentionRunResult& result,
                                                 const RenewLease& renew_lease);

  std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner_;
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator_;
};

}  // namespace zelk_memory::memory_maintenance
