/*
 * Runs one retention pass. It fixes a single UTC cutoff from the run's start and the window, then
 * streams the scanner's pages and judges each row with _is_retention_candidate. Stale rows go in
 * batches to the scanner's conditional deleter. A lease renewal comes before every page read and
 * every batch, so a lost lease stops the pass between steps. One result object is changed in place
 * by every step and returned at the end. The deleter's outcome feeds its counters, and the rows it
 * reports deleted go to the mutation coordinator when one is set.
 */
#include "memory_maintenance/retention.hpp"

#include <limits>
#include <string>
#include <utility>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/retention_utils.hpp"
#include "memory_maintenance/store/scanner.hpp"
#include "utils/memory_partition.hpp"

namespace zelk_memory::memory_maintenance {

namespace {

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.memory_maintenance.retention"));
  return *log;
}

// An instant taken to UTC; one without an offset keeps its wall-clock reading as UTC.
zelk::py::DateTime _normalize_utc_timestamp(const zelk::py::DateTime& value) {
  // An offset-less 10:00 becomes 10:00 UTC unchanged, while 10:00+02:00 is converted to 08:00 UTC.
  if (!value.is_aware()) return value.replace_utc_offset(zelk::py::UTC);
  return value.astimezone_utc();
}

// The run's cutoff; a window reaching before year 1 is refused before anything is read, never
// wrapped into a cutoff that would make every row look stale.
zelk::py::DateTime retention_cutoff(const zelk::py::DateTime& started_at, std::int64_t retention_days) {
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
  const auto out_of_range = [&] {
    return zelk::ValueError("retention_days is too large: " + std::to_string(retention_days) + " days before " +
                            started_at.isoformat() + " is out of range");
  };
  // This is checked before multiplying, because a signed overflow of retention_days *
  // kMicrosPerDay would be undefined behaviour, not an exception. The bound is about 106,751,991
  // days.
  if (retention_days > std::numeric_limits<std::int64_t>::max() / kMicrosPerDay) throw out_of_range();
  try {
    // A result before the earliest representable DateTime raises OverflowError, which is reported
    // as the same ValueError.
    return started_at - zelk::py::Microseconds(retention_days * kMicrosPerDay);
  } catch (const zelk::py::OverflowError&) {
    throw out_of_range();
  }
}

}  // namespace

MemoryRetentionJob::MemoryRetentionJob(std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                                       std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator)
    : scanner_(std::move(scanner)), mutation_coordinator_(std::move(mutation_coordinator)) {}

bool MemoryRetentionJob::_is_retention_candidate(const zelk_core::Chunk& memory, const zelk::py::DateTime& cutoff,
                                                 MemoryRetentionRunResult& result) {
  // Each row adds to scanned_memories and then to at most one of the skip counters or
  // candidate_memories. A row newer than the cutoff adds only to scanned_memories and
  // resolved_memories.
  result.scanned_memories += 1;
  if (!utils::memory_partition::resolve_memory_partition(memory.metadata)) {
    result.skipped_missing_partition_metadata += 1;
    return false;
  }
  result.resolved_memories += 1;
  if (utils::memory_partition::is_important_memory(memory.metadata)) {
    result.skipped_important_memories += 1;
    return false;
  }
  const auto resolution = resolve_retention_timestamp(memory.metadata);
  // This must come before the reference check: the resolution drops the reference for an
  // unreadable marker, so without it such rows would be counted as invalid timestamps instead.
  if (resolution.has_invalid_retrieved_at()) {
    result.skipped_invalid_retrieved_at_memories += 1;
    return false;
  }
  if (!resolution.reference_timestamp()) {
    result.skipped_invalid_timestamp_memories += 1;
    return false;
  }
  // A row exactly at the cutoff is stale; only strictly later instants survive. With 30 days and a
  // start at 12:00, a row retrieved at 12:00 thirty days earlier becomes a candidate.
  if (*resolution.reference_timestamp() > cutoff) return false;
  result.candidate_memories += 1;
  return true;
}

zelk::aio::Task<MemoryRetentionRunResult> MemoryRetentionJob::run(RunArguments arguments) {
  // Validated before the deleter lookup, so a bad window throws even when the scanner cannot
  // delete.
  if (arguments.retention_days < 1) throw zelk::ValueError("retention_days must be at least 1");
  // A null scanner takes the same warning path and is logged as "None".
  store::RetentionCandidateDeleter* deleter = scanner_ ? scanner_->retention_candidate_deleter() : nullptr;
  if (deleter == nullptr) {
    logger().warning("memory_retention_skipped scanner=%s reason=conditional_delete_unsupported",
                     scanner_ ? scanner_->type_name() : std::string("None"));
    co_return MemoryRetentionRunResult{};
  }
  // Computed once, so rows read on later pages are judged against the same cutoff as the first.
  const auto started_at =
      _normalize_utc_timestamp(arguments.run_started_at ? *arguments.run_started_at : zelk::py::DateTime::now_utc());
  const auto cutoff = retention_cutoff(started_at, arguments.retention_days);
  const std::string cutoff_text = cutoff.isoformat();
  MemoryRetentionRunResult result;
  logger().info("memory_retention_run_started retention_days=%s cutoff=%s", arguments.retention_days, cutoff_text);

  std::vector<zelk_core::Chunk> pending;
  // Pages are numbered from 1, and the loop ends only when a page comes back empty.
  for (std::int64_t page = 1;; ++page) {
    co_await _renew_lease_or_raise(arguments.renew_lease);
    auto rows = co_await scanner_->scan_page(page, detail::RETENTION_SCAN_PAGE_SIZE, std::nullopt);
    if (rows.empty()) break;
    // Batches may span pages: each goes out the moment it holds 100 rows.
    for (auto& row : rows) {
      if (!_is_retention_candidate(row, cutoff, result)) continue;
      pending.push_back(std::move(row));
      if (pending.size() >= detail::RETENTION_DELETE_BATCH_SIZE) {
        // std::exchange hands the full batch to the flush and leaves pending empty, so the next
        // candidate starts a new batch.
        co_await _flush_delete_candidates(*deleter, std::exchange(pending, {}), cutoff, result,
                                          arguments.renew_lease);
      }
    }
  }
  // Sends the remainder: for example, 250 candidates go out as 100, 100 and 50.
  if (!pending.empty()) {
    co_await _flush_delete_candidates(*deleter, std::move(pending), cutoff, result, arguments.renew_lease);
  }
  if (result.skipped_invalid_retrieved_at_memories != 0) {
    logger().warning("memory_retention_skipped_invalid_retrieved_at count=%s",
                     result.skipped_invalid_retrieved_at_memories);
  }
  logger().info(
      "memory_retention_run_finished cutoff=%s scanned_memories=%s resolved_memories=%s candidate_memories=%s "
      "deleted_memories=%s skipped_important_memories=%s skipped_invalid_timestamp_memories=%s "
      "skipped_invalid_retrieved_at_memories=%s skipped_missing_partition_metadata=%s skipped_recheck_memories=%s "
      "conflicted_delete_memories=%s failed_delete_memories=%s",
      cutoff_text, result.scanned_memories, result.resolved_memories, result.candidate_memories,
      result.deleted_memories, result.skipped_important_memories, result.skipped_invalid_timestamp_memories,
      result.skipped_invalid_retrieved_at_memories, result.skipped_missing_partition_metadata,
      result.skipped_recheck_memories, result.conflicted_delete_memories, result.failed_delete_memories);
  co_return result;
}

zelk::aio::Task<void> MemoryRetentionJob::_flush_delete_candidates(store::RetentionCandidateDeleter& deleter,
                                                                   std::vector<zelk_core::Chunk> candidates,
                                                                   const zelk::py::DateTime& cutoff,
                                                                   MemoryRetentionRunResult& result,
                                                                   const RenewLease& renew_lease) {
  // Renewed again here because a batch can fill in the middle of a page, long after that page's
  // renewal.
  co_await _renew_lease_or_raise(renew_lease);
  const auto outcome = co_await deleter.delete_retention_candidates(candidates, cutoff);
  result.deleted_memories += static_cast<std::int64_t>(outcome.deleted_ids().size());
  result.skipped_recheck_memories += static_cast<std::int64_t>(outcome.skipped_recheck_ids().size());
  result.conflicted_delete_memories += static_cast<std::int64_t>(outcome.conflict_ids().size());
  result.failed_delete_memories += static_cast<std::int64_t>(outcome.failed_ids().size());
  // With no coordinator, or nothing deleted, the counters are the only effect.
  if (!mutation_coordinator_ || outcome.deleted_ids().empty()) co_return;
  // The rows as the scan read them; identifiers outside this batch are counted, not reported.
  std::vector<zelk_core::Chunk> deleted;
  for (auto& candidate : candidates) {
    if (outcome.deleted_ids().contains(candidate.id)) deleted.push_back(std::move(candidate));
  }
  // The updated list is empty because retention only deletes. The candidates can be moved because
  // this flush owns its copy of the batch.
  co_await mutation_coordinator_->synchronize_maintenance_mutations({}, std::move(deleted));
}

}  // namespace zelk_memory::memory_maintenance
