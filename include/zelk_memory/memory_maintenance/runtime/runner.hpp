#pragma once
// The runner of one maintenance target: what a scheduler thread calls in its weekly slot. Every
// run builds what it uses and releases it before it answers, so nothing stays open between runs:
//
//   1. a fresh memory client from the captured inputs (build_from_env);
//   2. with a scanner builder (the vector-store target): a new store scanner and the store's
//      maintenance lease; only while holding the lease, the vector phase: the run's knowledge
//      support (when a knowledge graph is configured), one bounded replay of the durable
//      knowledge-graph retries, then retention and semantic dedupe with the changed rows
//      synchronised into the graph;
//   3. the SQLite history phase (only for a runner that owns history retention, and only when
//      retention is enabled);
//   4. whatever happened, releases the lease, then cleans up the knowledge client, the scanner and
//      the memory client, in that order, each awaited before the next. A cancellation (the
//      scheduler's one-hour limit) still gets this clean-up and then goes on.
//
//   auto runner = build_memory_maintenance_runner(
//       {.api_key = std::nullopt, .instruction = std::nullopt, .host = std::nullopt,
//        .config = snapshot, .scheduler_key = key, .vector_scheduler_key = key},
//       settings, [snapshot] { return build_scanner(snapshot); });
//   ensure_memory_maintenance_scheduler(key, settings, runner);
//
// Building a runner builds and calls nothing. Log lines go to
// "zelk_memory.memory_maintenance.runtime".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk_memory/backends/base.hpp>
#include <zelk_memory/memory_maintenance/scheduler.hpp>
#include <zelk_memory/memory_maintenance/settings.hpp>
#include <zelk_memory/memory_maintenance/store/scanner.hpp>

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
  backends::MemoryConfigInput config;      // the configuration as fixed at registration (a snapshot)
  // Process-local identity of this runner's scheduler.
  std::string scheduler_key = std::string(MEMORY_MAINTENANCE_UNKNOWN_SCHEDULER_KEY);
  // Identity of the store's distributed lease; none or empty: `scheduler_key`.
  std::optional<std::string> vector_scheduler_key;
  // Whether this runner owns the retention of the engine's SQLite history.
  bool sqlite_history_enabled = false;
};

// A new store scanner at each call; empty for a target without a vector store.
using MemoryMaintenanceScannerBuilder = std::function<std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner>()>;

// The runner of one target. Its run answers whether the run ended with failures (a phase error or
// a history error); an error that ends the run reaches the scheduler after the clean-up.
std::shared_ptr<MemoryMaintenanceRunner> build_memory_maintenance_runner(MemoryMaintenanceRunnerInputs inputs,
                                                                         MemoryMaintenanceSettings settings,
                                                                         MemoryMaintenanceScannerBuilder scanner_builder);

}  // namespace zelk_memory::memory_maintenance::runtime
