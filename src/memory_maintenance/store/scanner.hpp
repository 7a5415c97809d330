#pragma once
// The raw reader of memory rows that scheduled maintenance uses instead of a memory client, the
// outcome of one conditional retention delete, the partition lookup key, and the optional
// operations a store may offer beside the scan (conditional deletes, a maintenance lease, durable
// mutation retries, reads of current rows by identifier, a clean-up at the end of a run).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_memory::memory_maintenance {
class MemoryMaintenanceMutationRetryStore;
}

namespace zelk_memory::memory_maintenance::store {

// The outcome of one bounded conditional retention delete. Each handled row stands in exactly one
// set; an identifier stands in `deleted_ids` only when its row is gone.
class RetentionDeleteResult {
 public:
  struct Fields {
    std::set<std::string> deleted_ids;          // deleted
    std::set<std::string> skipped_recheck_ids;  // no longer eligible, or lacking concurrency metadata
    std::set<std::string> conflict_ids;         // changed between the re-read and the delete
    std::set<std::string> failed_ids;           // delete failed for another reason
  };

  RetentionDeleteResult() = default;
  explicit RetentionDeleteResult(Fields fields) : fields_(std::move(fields)) {}

  const std::set<std::string>& deleted_ids() const noexcept { return fields_.deleted_ids; }
  const std::set<std::string>& skipped_recheck_ids() const noexcept { return fields_.skipped_recheck_ids; }
  const std::set<std::string>& conflict_ids() const noexcept { return fields_.conflict_ids; }
  const std::set<std::string>& failed_ids() const noexcept { return fields_.failed_ids; }

  friend bool operator==(const RetentionDeleteResult& a, const RetentionDeleteResult& b) {
    return a.fields_.deleted_ids == b.fields_.deleted_ids &&
           a.fields_.skipped_recheck_ids == b.fields_.skipped_recheck_ids &&
           a.fields_.conflict_ids == b.fields_.conflict_ids && a.fields_.failed_ids == b.fields_.failed_ids;
  }

 private:
  Fields fields_;
};

// Build one stable lookup key for maintenance partition counts: "role:source:target", each value
// as it is (nothing trimmed or escaped).
std::string build_memory_partition_lookup_key(std::string_view role, std::string_view source,
                                              std::string_view target);

// Optional: conditional deletes of retention candidates. The store re-reads each row and deletes
// only rows still eligible against `cutoff`, so that a row changed in between stays.
class RetentionCandidateDeleter {
 public:
  virtual ~RetentionCandidateDeleter() = default;
  // `candidates`: at most 100 rows of the scan snapshot; `cutoff`: the run's one UTC cutoff.
  virtual zelk::aio::Task<RetentionDeleteResult> delete_retention_candidates(
      std::vector<zelk_core::Chunk> candidates, zelk::py::DateTime cutoff) = 0;
};

// One maintenance lease of a store, held by one run: keeps two processes from maintaining the same
// store at once.
class MaintenanceLease {
 public:
  virtual ~MaintenanceLease() = default;
  // True only when this lease object now owns the lock.
  virtual zelk::aio::Task<bool> acquire() = 0;
  // True while this object still owns a valid lease (extended when near expiry).
  virtual zelk::aio::Task<bool> renew() = 0;
  // Removes the lock only while this object owns it.
  virtual zelk::aio::Task<bool> release() = 0;
};

// Optional: the store's maintenance leases.
class MaintenanceLeaseFactory {
 public:
  virtual ~MaintenanceLeaseFactory() = default;
  // A new lease for `scheduler_key`; acquires nothing yet.
  virtual std::shared_ptr<MaintenanceLease> create_maintenance_lease(std::string scheduler_key) = 0;
};

// Optional: the rows of the store as they are now, read by identifier (not through a scan), so
// that work replayed later starts from a row's current state and not from an old copy.
class MemoryRowReader {
 public:
  virtual ~MemoryRowReader() = default;
  // The rows that exist now among `memory_ids`, each with its identifier, text and whole stored
  // metadata; an identifier without a row has none in the answer.
  virtual zelk::aio::Task<std::vector<zelk_core::Chunk>> read_memory_rows(std::vector<std::string> memory_ids) = 0;
};

// Optional: releases what the store holds (connections, scan state) when a run ends.
class MaintenanceStoreCleanup {
 public:
  virtual ~MaintenanceStoreCleanup() = default;
  virtual zelk::aio::Task<void> close() = 0;
};

// Scan memory rows directly from the configured vector store.
//
// A scan asks for pages 1, 2, 3 … in order, with the same page size and bound, and stops at the
// first empty page (a short page does not end it); a scanner may keep scan state between calls
// and refuse any other order. One scan at a time; all calls on one event loop.
class BaseMemoryMaintenanceStoreScanner {
 public:
  virtual ~BaseMemoryMaintenanceStoreScanner() = default;

  // The rows of one page (at most `page_size`), each with the memory's identifier, text and whole
  // stored metadata. Rows arrive sorted by partition (stored role, source, target): each
  // partition's rows come together, once. With `lookback_since`, only rows whose stored
  // "created_at" or "updated_at" lies at or after it.
  virtual zelk::aio::Task<std::vector<zelk_core::Chunk>> scan_page(
      std::int64_t page, std::int64_t page_size, std::optional<zelk::py::DateTime> lookback_since) = 0;

  // Row counts per partition lookup key, or none: no native count-only pre-pass (the default).
  virtual zelk::aio::Task<std::optional<std::map<std::string, std::int64_t>>> count_partition_sizes(
      std::optional<zelk::py::DateTime> lookback_since);

  // The optional operations: each answers the interface when this scanner offers it (usually the
  // scanner itself), else null; consumers carry on without a missing one. The retry store counts
  // only when it offers all three of its operations, which the interface guarantees.
  virtual RetentionCandidateDeleter* retention_candidate_deleter() noexcept { return nullptr; }
  virtual MaintenanceLeaseFactory* maintenance_lease_factory() noexcept { return nullptr; }
  virtual MemoryMaintenanceMutationRetryStore* mutation_retry_store() noexcept { return nullptr; }
  virtual MaintenanceStoreCleanup* store_cleanup() noexcept { return nullptr; }
  virtual MemoryRowReader* memory_row_reader() noexcept { return nullptr; }

  // The name of the scanner's type, as log lines show it ("scanner=%s").
  virtual std::string type_name() const = 0;
};

}  // namespace zelk_memory::memory_maintenance::store
