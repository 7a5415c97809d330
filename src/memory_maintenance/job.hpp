#pragma once
// One maintenance run of one vector store: retention, then semantic dedupe, each only when enabled
// for the run. A failed phase becomes that phase's error text and the other phase still runs; only
// the loss of the maintenance lease (and cancellation) ends the whole run.
//
//   MemoryMaintenanceJob job(scanner, dedupe, coordinator);
//   auto result = co_await job.run({.retention_enabled = true, .renew_lease = renew});
//   if (result.has_failures()) ...
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <zelk/aio/event_loop.hpp>
#include "dedupe/semantic/job.hpp"
#include "dedupe/semantic/models.hpp"
#include "memory_maintenance/errors.hpp"
#include "memory_maintenance/retention.hpp"
#include "memory_maintenance/sqlite_history_result.hpp"

namespace zelk_memory::memory_maintenance {

// The outcome of one run. Immutable: later outcomes (the SQLite history phase) are added by copying.
class MemoryMaintenanceRunResult {
 public:
  struct Fields {
    MemoryRetentionRunResult retention;
    dedupe::semantic::SemanticMemoryDedupeRunResult dedupe;
    SQLiteHistoryRetentionRunResult history;
    std::optional<std::string> retention_error;  // "<ErrorType>: <message>" of a failed phase
    std::optional<std::string> dedupe_error;
    std::optional<std::string> history_error;
  };

  explicit MemoryMaintenanceRunResult(Fields fields) : fields_(std::move(fields)) {}
  // Empty results of all three phases and no error texts.
  static MemoryMaintenanceRunResult empty() { return MemoryMaintenanceRunResult(Fields{}); }

  const MemoryRetentionRunResult& retention() const noexcept { return fields_.retention; }
  const dedupe::semantic::SemanticMemoryDedupeRunResult& dedupe() const noexcept { return fields_.dedupe; }
  const SQLiteHistoryRetentionRunResult& history() const noexcept { return fields_.history; }
  const std::optional<std::string>& retention_error() const noexcept { return fields_.retention_error; }
  const std::optional<std::string>& dedupe_error() const noexcept { return fields_.dedupe_error; }
  const std::optional<std::string>& history_error() const noexcept { return fields_.history_error; }
  const Fields& fields() const noexcept { return fields_; }

  // True when any phase's error text is non-empty; counters play no part.
  bool has_failures() const noexcept;

  // Copies with one field replaced.
  MemoryMaintenanceRunResult with_history(SQLiteHistoryRetentionRunResult history) const;
  MemoryMaintenanceRunResult with_history_error(std::optional<std::string> history_error) const;

 private:
  Fields fields_;
};

// The error text a run result records for a failed phase: "<kind>: <message>". Internal.
std::string _maintenance_error_text(const std::exception& error);

class MemoryMaintenanceJob {
 public:
  // The dedupe phase is a SemanticMemoryDedupeJob on `memory_client` and `scanner` with the default
  // strategy, keeping no decisions.
  MemoryMaintenanceJob(std::shared_ptr<clients::BaseMemoryClient> memory_client,
                       std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                       std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator = nullptr);
  // `scanner` serves the retention phase, `dedupe` is any semantic-dedupe pass; the coordinator (or null) is the one both phases report
  // to. Validates and calls nothing. A null `dedupe` makes an enabled dedupe phase fail.
  MemoryMaintenanceJob(std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                       std::shared_ptr<dedupe::semantic::SemanticMemoryDedupePass> dedupe,
                       std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator = nullptr);

  struct RunArguments {
    double similarity_threshold = dedupe::semantic::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;
    std::int64_t max_candidates_per_anchor = dedupe::semantic::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;
    std::int64_t max_target_memories = dedupe::semantic::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;
    std::int64_t lookback_days = dedupe::semantic::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;
    std::int64_t retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
    bool retention_enabled = false;
    bool dedupe_enabled = false;
    RenewLease renew_lease;  // handed to both phases unchanged
  };

  // Validates nothing itself: a phase refusing its arguments fails like any other phase. Raises
  // MemoryMaintenanceLeaseLostError when a phase lost the lease; cancellation passes through.
  zelk::aio::Task<MemoryMaintenanceRunResult> run(RunArguments arguments);

 private:
  MemoryRetentionJob retention_job_;
  std::shared_ptr<dedupe::semantic::SemanticMemoryDedupePass> dedupe_job_;
};

}  // namespace zelk_memory::memory_maintenance
