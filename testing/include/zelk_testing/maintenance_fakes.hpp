#pragma once
// In-memory stand-ins for the maintenance contracts: a store scanner with optional capabilities,
// a recording mutation coordinator and an in-memory retry store. Each records what it was asked,
// so tests check the calls a maintenance phase made.
//
//   auto scanner = std::make_shared<InMemoryStoreScanner>(rows,
//       InMemoryStoreScanner::Capabilities{.retention_delete = true});
//   scanner->set_delete_outcome("m2", InMemoryStoreScanner::DeleteOutcome::CONFLICT);
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/scheduler.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace zelk::testing {

namespace mm = zelk_memory::memory_maintenance;

// Durable retries in memory: one record per memory identifier (its id is the record id), holding
// the latest action, in the order first persisted.
class InMemoryMutationRetryStore : public mm::MemoryMaintenanceMutationRetryStore {
 public:
  aio::Task<void> persist_maintenance_mutation_failures(mm::MemoryMaintenanceMutationResult result) override;
  aio::Task<std::vector<mm::MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(
      std::int64_t limit) override;
  aio::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) override;

  // Stored records, in order.
  std::vector<mm::MemoryMaintenanceMutationRetry> records() const;
  void add(mm::MemoryMaintenanceMutationRetry record);
  // Every result handed to persist, and every id list handed to resolve.
  std::vector<mm::MemoryMaintenanceMutationResult> persisted() const;
  std::vector<std::vector<std::string>> resolved() const;
  // The next persist (or load / resolve) raises zelk::RuntimeError with this message.
  void fail_persist(std::string message);
  void fail_load(std::string message);
  void fail_resolve(std::string message);

 private:
  void store(const zelk_core::Chunk& row, std::string_view action);

  mutable std::mutex mutex_;
  std::vector<mm::MemoryMaintenanceMutationRetry> records_;
  std::vector<mm::MemoryMaintenanceMutationResult> persisted_;
  std::vector<std::vector<std::string>> resolved_;
  std::optional<std::string> persist_error_, load_error_, resolve_error_;
};

// Records every report and answers it: each row with an identifier is synchronised unless its id
// was marked failing (then it is in the failed list of its kind); rows without an id are left out.
class RecordingMutationCoordinator : public mm::MemoryMaintenanceMutationCoordinator {
 public:
  struct Call {
    std::vector<zelk_core::Chunk> updated_memories;
    std::vector<zelk_core::Chunk> deleted_memories;
  };

  aio::Task<mm::MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      std::vector<zelk_core::Chunk> updated_memories, std::vector<zelk_core::Chunk> deleted_memories) override;

  std::vector<Call> calls() const;
  void fail_ids(std::set<std::string> ids);
  // Every later report raises zelk::RuntimeError with this message (after being recorded).
  void raise_error(std::string message);

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<std::string> failing_ids_;
  std::optional<std::string> error_;
};

// A lease whose answers are scripted: acquire answers `acquire_answer`; renew answers the queued
// answers in order, then `renew_default`. Counts its calls.
class ScriptedMaintenanceLease : public mm::store::MaintenanceLease {
 public:
  aio::Task<bool> acquire() override;
  aio::Task<bool> renew() override;
  aio::Task<bool> release() override;

  bool acquire_answer = true;
  std::deque<bool> renew_answers;
  bool renew_default = true;
  // Called by every release; release raises zelk::RuntimeError with `release_error` when set.
  std::function<void()> on_release;
  std::optional<std::string> release_error;
  // acquire raises zelk::RuntimeError with this message when set.
  std::optional<std::string> acquire_error;
  int acquire_calls = 0, renew_calls = 0, release_calls = 0;
};

// Which optional operations an InMemoryStoreScanner offers.
struct StoreScannerCapabilities {
  bool retention_delete = false;
  bool lease = false;
  bool retry_store = false;
  bool cleanup = false;
  bool partition_counts = false;
  bool row_reader = false;
};

// A store of memory rows served through the scanner contract, with pages taken from a snapshot
// made at page 1 and sorted by partition (stored role, source, target ascending, missing values
// last; then newest first by "updated_at", then "created_at"). Like the real store it refuses a
// page out of order or with another size or bound (zelk::ValueError).
class InMemoryStoreScanner : public mm::store::BaseMemoryMaintenanceStoreScanner,
                             private mm::store::RetentionCandidateDeleter,
                             private mm::store::MaintenanceLeaseFactory,
                             private mm::store::MaintenanceStoreCleanup,
                             private mm::store::MemoryRowReader {
 public:
  using Capabilities = StoreScannerCapabilities;
  enum class DeleteOutcome { DELETED, SKIPPED_RECHECK, CONFLICT, FAILED };
  struct ScanCall {
    std::int64_t page;
    std::int64_t page_size;
    std::optional<py::DateTime> lookback_since;
  };

  explicit InMemoryStoreScanner(std::vector<zelk_core::Chunk> rows = {}, Capabilities capabilities = {});

  aio::Task<std::vector<zelk_core::Chunk>> scan_page(std::int64_t page, std::int64_t page_size,
                                                     std::optional<py::DateTime> lookback_since) override;
  aio::Task<std::optional<std::map<std::string, std::int64_t>>> count_partition_sizes(
      std::optional<py::DateTime> lookback_since) override;
  mm::store::RetentionCandidateDeleter* retention_candidate_deleter() noexcept override;
  mm::store::MaintenanceLeaseFactory* maintenance_lease_factory() noexcept override;
  mm::MemoryMaintenanceMutationRetryStore* mutation_retry_store() noexcept override;
  mm::store::MaintenanceStoreCleanup* store_cleanup() noexcept override;
  mm::store::MemoryRowReader* memory_row_reader() noexcept override;
  std::string type_name() const override { return "InMemoryStoreScanner"; }

  // The store's rows now, in insertion order.
  std::vector<zelk_core::Chunk> rows() const;
  void add(zelk_core::Chunk row);
  std::vector<ScanCall> scan_calls() const;
  // Scanning this page raises zelk::RuntimeError with the message.
  void fail_scan_on_page(std::int64_t page, std::string message);

  // Conditional deletes: a candidate still in the store is deleted unless an outcome was set for
  // its id; a candidate no longer there counts as skipped. Every call is recorded.
  void set_delete_outcome(std::string id, DeleteOutcome outcome);
  struct DeleteCall {
    std::vector<zelk_core::Chunk> candidates;
    py::DateTime cutoff;
  };
  std::vector<DeleteCall> delete_calls() const;

  // Leases: the template that every created lease copies its script from; the leases created.
  ScriptedMaintenanceLease lease_script;
  std::vector<std::pair<std::string, std::shared_ptr<ScriptedMaintenanceLease>>> leases() const;

  InMemoryMutationRetryStore& retry_store() noexcept { return *retry_store_; }
  int close_calls() const;
  // Called by every close; close raises zelk::RuntimeError with `close_error` when set.
  std::function<void()> on_close;
  std::optional<std::string> close_error;
  // The id lists asked of the row reader (it answers the rows in the store now).
  std::vector<std::vector<std::string>> row_reads() const;

 private:
  aio::Task<mm::store::RetentionDeleteResult> delete_retention_candidates(std::vector<zelk_core::Chunk> candidates,
                                                                          py::DateTime cutoff) override;
  std::shared_ptr<mm::store::MaintenanceLease> create_maintenance_lease(std::string scheduler_key) override;
  aio::Task<void> close() override;
  aio::Task<std::vector<zelk_core::Chunk>> read_memory_rows(std::vector<std::string> memory_ids) override;
  std::vector<zelk_core::Chunk> matching_sorted(const std::optional<py::DateTime>& lookback_since) const;

  mutable std::mutex mutex_;
  Capabilities capabilities_;
  std::vector<zelk_core::Chunk> rows_;
  std::vector<zelk_core::Chunk> snapshot_;
  std::optional<ScanCall> last_scan_;
  std::vector<ScanCall> scan_calls_;
  std::map<std::int64_t, std::string> scan_failures_;
  std::map<std::string, DeleteOutcome> delete_outcomes_;
  std::vector<DeleteCall> delete_calls_;
  std::vector<std::pair<std::string, std::shared_ptr<ScriptedMaintenanceLease>>> leases_;
  std::shared_ptr<InMemoryMutationRetryStore> retry_store_ = std::make_shared<InMemoryMutationRetryStore>();
  int close_calls_ = 0;
  std::vector<std::vector<std::string>> row_reads_;
};

// A maintenance runner whose runs follow a script, one step per run (then `default_step`), and
// that lets a test wait for a run without sleeping.
class ScriptedMaintenanceRunner : public mm::MemoryMaintenanceRunner {
 public:
  enum class Step {
    COMPLETE,       // ends without failures
    FAILURES,       // ends with failures
    RAISE,          // raises zelk::RuntimeError "run failed"
    SLEEP,          // sleeps (cancellable) for `sleep_seconds`, then completes
    HOLD,           // blocks its thread until release_hold(), then completes
  };

  explicit ScriptedMaintenanceRunner(std::string name = "scripted-runner", std::deque<Step> steps = {});

  aio::Task<bool> run() override;
  std::string name() const override { return name_; }

  void push(Step step);
  Step default_step = Step::COMPLETE;
  double sleep_seconds = 7200.0;

  // Runs started so far.
  int runs() const;
  // Waits (on a signal) until at least `count` runs have started, or `bound` has passed; answers
  // whether they did. The bound only keeps a broken test from hanging.
  bool wait_for_runs(int count, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // Waits until at least `count` runs have ended (normally or not).
  bool wait_for_ended_runs(int count, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;
  // Lets every held run go on.
  void release_hold();
  // The logical and the OS name of the thread of each run, in order.
  std::vector<std::pair<std::string, std::string>> thread_names() const;

 private:
  Step next_step();
  void ended();

  std::string name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Step> steps_;
  int runs_ = 0;
  int ended_ = 0;
  bool hold_released_ = false;
  std::vector<std::pair<std::string, std::string>> thread_names_;
};

}  // namespace zelk::testing
