#pragma once
// The runner of one maintenance target: what a scheduler thread calls in its weekly slot. Every
// run builds what it uses and releases it before it answers, so nothing stays open between runs:
//
//   1. a fresh memory client from the captured inputs (the configuration's client builder);
//   2. with a scanner builder (the vector-store target): a new store scanner and the store's
//      maintenance lease; only while holding the lease, the vector phase: the run's knowledge
//      support (when a knowledge graph is configured), one bounded replay of the durable
//      knowledge-graph retries, then retention and semantic dedupe with the changed rows
//      synchronised into the graph;
//   3. the SQLite history phase (only for a runner that owns history retention, and only when
//      retention is enabled);
//   4. whatever happened, releases the lease, then closes the knowledge client, the scanner (its
//      store clean-up, when it offers one) and the memory client, in that order, each awaited
//      before the next. A cancellation (the scheduler's one-hour limit) still gets this clean-up
//      and then goes on.
//
//   auto runner = build_memory_maintenance_runner(
//       {.api_key = std::nullopt, .instruction = std::nullopt, .host = std::nullopt,
//        .config = config, .scheduler_key = key, .vector_scheduler_key = key},
//       settings, [config] { return config->vector_store.build_scanner(); });
//   ensure_memory_maintenance_scheduler(key, settings, runner);
//
// Building a runner builds and calls nothing. Log lines go to
// "zelk_memory.memory_maintenance.runtime". Functions whose names start with "_" are internal;
// they are public so that tests can check each step.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/aio/event_loop.hpp>
#include <zelk_memory/memory_client.hpp>
#include "memory_maintenance/errors.hpp"
#include "memory_maintenance/job.hpp"
#include "memory_maintenance/runtime/config.hpp"
#include "memory_maintenance/runtime/knowledge_support.hpp"
#include "memory_maintenance/scheduler.hpp"
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/sqlite_history_result.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance::runtime {

// The name standing for every runner of this module in the scheduler's log lines.
inline constexpr std::string_view MEMORY_MAINTENANCE_RUNNER_NAME = "_runner";
inline constexpr std::string_view MEMORY_MAINTENANCE_UNKNOWN_SCHEDULER_KEY = "unknown";

// What one runner captures to rebuild its memory client and to choose its phases; one per
// registered target. The first four fields have no default: give them all.
struct MemoryMaintenanceRunnerInputs {
  std::optional<std::string> api_key;      // for rebuilding the memory client
  std::optional<std::string> instruction;  // the memory client's instruction
  std::optional<std::string> host;         // the memory service host
  // What the registration read of its configuration; none: a client built from the environment
  // alone and no knowledge graph.
  std::shared_ptr<const MemoryMaintenanceConfig> config;
  // Process-local identity of this runner's scheduler.
  std::string scheduler_key = std::string(MEMORY_MAINTENANCE_UNKNOWN_SCHEDULER_KEY);
  // Identity of the store's distributed lease; none or empty: `scheduler_key`.
  std::optional<std::string> vector_scheduler_key;
  // Whether this runner owns the retention of the engine's SQLite history.
  bool sqlite_history_enabled = false;
};

// A new store scanner at each call (a null answer fails the run with zelk::ValueError); empty for
// a target without a vector store.
using MemoryMaintenanceScannerBuilder = std::function<std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner>()>;

// The runner of one target. Its run answers whether the run ended with failures (a phase error or
// a history error); an error that ends the run reaches the scheduler after the clean-up.
std::shared_ptr<MemoryMaintenanceRunner> build_memory_maintenance_runner(MemoryMaintenanceRunnerInputs inputs,
                                                                         MemoryMaintenanceSettings settings,
                                                                         MemoryMaintenanceScannerBuilder scanner_builder);


// ---- internals ------------------------------------------------------------------------------

// How a run's clean-up of one resource shows in its failure line: the resource, and the name of
// the clean-up that its implementation in this library carries.
struct MemoryMaintenanceResourceName {
  std::string_view resource;
  std::string_view method;
};
inline constexpr MemoryMaintenanceResourceName MEMORY_MAINTENANCE_KNOWLEDGE_CLIENT_RESOURCE{
    "memory_maintenance_knowledge_client", "aclose"};
inline constexpr MemoryMaintenanceResourceName MEMORY_MAINTENANCE_SCANNER_RESOURCE{"memory_maintenance_scanner", "close"};
inline constexpr MemoryMaintenanceResourceName MEMORY_MAINTENANCE_MEMORY_CLIENT_RESOURCE{
    "memory_maintenance_memory_client", "_cleanup_runtime_resources"};

namespace detail {
// The words of an SQLite operational error (lower-cased) that mean another connection holds the
// database: the history pass is deferred, not failed.
inline constexpr std::array<std::string_view, 2> SQLITE_CONTENTION_WORDS{"locked", "busy"};
}  // namespace detail

using MemoryMaintenanceKnowledgeSupportBuilder = std::function<std::optional<MemoryMaintenanceKnowledgeSupport>(
    std::shared_ptr<clients::BaseMemoryClient>, const std::optional<MemoryMaintenanceKnowledgeGraph>&)>;
using SQLiteHistoryRetention = std::function<zelk::aio::Task<SQLiteHistoryRetentionRunResult>(
    std::shared_ptr<clients::BaseMemoryClient>, std::int64_t retention_days)>;

// What a run builds and calls besides the scanner; tests replace some of it. An empty member takes
// the library's own.
struct MemoryMaintenanceRunnerOperations {
  // The configuration's client builder with the inputs' arguments (build_from_env without one).
  std::function<std::shared_ptr<clients::BaseMemoryClient>(const MemoryMaintenanceRunnerInputs&)> build_memory_client;
  // build_memory_maintenance_knowledge_support.
  MemoryMaintenanceKnowledgeSupportBuilder build_knowledge_support;
  // run_mem0_sqlite_history_retention.
  SQLiteHistoryRetention run_sqlite_history_retention;
};

// The runner of one target. Holds its inputs, settings and scanner builder and nothing else: every
// run starts from scratch.
class MemoryMaintenanceRuntimeRunner final : public MemoryMaintenanceRunner {
 public:
  MemoryMaintenanceRuntimeRunner(MemoryMaintenanceRunnerInputs inputs, MemoryMaintenanceSettings settings,
                                 MemoryMaintenanceScannerBuilder scanner_builder,
                                 MemoryMaintenanceRunnerOperations operations = {});

  // One complete run (see the top of this file). Errors of building the memory client reach the
  // caller at once (nothing was built); any other error or a cancellation reaches it after the
  // clean-up.
  zelk::aio::Task<MemoryMaintenanceRunResult> run_once() const;
  // has_failures() of run_once().
  zelk::aio::Task<bool> run() override;
  std::string name() const override { return std::string(MEMORY_MAINTENANCE_RUNNER_NAME); }

  const MemoryMaintenanceRunnerInputs& inputs() const noexcept;
  const MemoryMaintenanceSettings& settings() const noexcept;
  bool has_scanner_builder() const noexcept;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

struct VectorMemoryMaintenanceArguments {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner;
  std::optional<MemoryMaintenanceKnowledgeGraph> knowledge_graph;
  MemoryMaintenanceSettings settings;
  RenewLease renew_lease;  // the acquired lease's own renew
  // Receives the run's knowledge support as soon as it is built, before any other work, so that
  // the run releases its knowledge client even when the phase then fails or is cancelled.
  std::function<void(MemoryMaintenanceKnowledgeSupport)> hand_over_knowledge_support;
  MemoryMaintenanceKnowledgeSupportBuilder build_knowledge_support;  // empty: the library's own
};

// The knowledge support (handed over at once), the retry store of the scanner, then, when both
// exist, the replay of stored retries (a "replace" read afresh through the scanner's row reader)
// and the durable coordinator; then the job with every settings field and `renew_lease`. Catches
// nothing.
zelk::aio::Task<MemoryMaintenanceRunResult> _run_vector_memory_maintenance(VectorMemoryMaintenanceArguments arguments);

struct SQLiteHistoryMaintenanceArguments {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  MemoryMaintenanceSettings settings;
  MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();  // the running result
  bool enabled = false;               // whether the runner owns history retention
  SQLiteHistoryRetention run_sqlite_history_retention;  // empty: the library's own
};

// `result` unchanged unless enabled and retention is enabled; else a copy with the pass's result
// as `history`. An ordinary error of the pass becomes `history_error`, after the warning
// "mem0_sqlite_history_retention_deferred error=%s" for contention or the error line
// "mem0_sqlite_history_retention_failed error=%s" (with the error) otherwise.
zelk::aio::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(SQLiteHistoryMaintenanceArguments arguments);

// True only for the SQLite driver's own operational error (zelk::mem0::OperationalError, its kind
// still "OperationalError") whose lower-cased message holds "locked" or "busy".
bool _is_sqlite_busy_or_locked(const std::exception& error);

// The acquired lease of `scheduler_key`, or null: after the warning "memory_maintenance_skipped
// scanner=%s reason=distributed_lease_unsupported" when the scanner offers no lease, after the
// info line "memory_maintenance_lease_unavailable scheduler_key=%s" when another owner holds it
// (that lease is dropped unreleased). Catches nothing.
zelk::aio::Task<std::shared_ptr<store::MaintenanceLease>> _acquire_maintenance_lease(
    std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner, std::string scheduler_key);

// Releases the lease, its answer unused; an ordinary error is the warning
// "memory_maintenance_lease_release_failed error=%s" and goes no further.
zelk::aio::Task<void> _release_maintenance_lease(std::shared_ptr<store::MaintenanceLease> lease);

// Awaits `close`, one resource's clean-up; an ordinary error is the warning
// "memory_maintenance_runtime_cleanup_failed resource=%s method=%s error=%s" and goes no further.
zelk::aio::Task<void> _cleanup_runtime_resource(zelk::aio::Task<void> close, MemoryMaintenanceResourceName name);

}  // namespace zelk_memory::memory_maintenance::runtime
