#include "memory_maintenance/job.hpp"

#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/error_kind.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance {

namespace {

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.memory_maintenance.job"));
  return *log;
}

template <class Result>
struct PhaseOutcome {
  Result result;
  std::optional<std::string> error;
};

// Runs one phase; an ordinary failure becomes the phase's error text and its empty result (the
// counts gathered before the failure are dropped). Lease loss and cancellation pass through.
template <class Result>
zelk::aio::Task<PhaseOutcome<Result>> _run_phase(std::string_view phase,
                                                 std::function<zelk::aio::Task<Result>()> run_phase) {
  std::optional<std::string> error_text;
  try {
    co_return PhaseOutcome<Result>{co_await run_phase(), std::nullopt};
  } catch (const MemoryMaintenanceLeaseLostError&) {
    throw;
  } catch (const std::exception& error) {
    if (zelk::aio::is_cancellation(error)) throw;
    error_text = _maintenance_error_text(error);
    logger().exception("memory_maintenance_phase_failed phase=%s error=%s", phase, *error_text);
  }
  co_return PhaseOutcome<Result>{Result{}, std::move(error_text)};
}

}  // namespace

std::string _maintenance_error_text(const std::exception& error) { return zelk::error_kind(error) + ": " + error.what(); }

bool MemoryMaintenanceRunResult::has_failures() const noexcept {
  const auto failed = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  return failed(fields_.retention_error) || failed(fields_.dedupe_error) || failed(fields_.history_error);
}

MemoryMaintenanceRunResult MemoryMaintenanceRunResult::with_history(SQLiteHistoryRetentionRunResult history) const {
  Fields fields = fields_;
  fields.history = std::move(history);
  return MemoryMaintenanceRunResult(std::move(fields));
}

MemoryMaintenanceRunResult MemoryMaintenanceRunResult::with_history_error(
    std::optional<std::string> history_error) const {
  Fields fields = fields_;
  fields.history_error = std::move(history_error);
  return MemoryMaintenanceRunResult(std::move(fields));
}

MemoryMaintenanceJob::MemoryMaintenanceJob(std::shared_ptr<clients::BaseMemoryClient> memory_client,
                                           std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                                           std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator)
    : MemoryMaintenanceJob(scanner,
                           std::make_shared<dedupe::semantic::SemanticMemoryDedupeJob>(
                               std::move(memory_client), scanner, nullptr, false, mutation_coordinator),
                           mutation_coordinator) {}

MemoryMaintenanceJob::MemoryMaintenanceJob(std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner,
                                           std::shared_ptr<dedupe::semantic::SemanticMemoryDedupePass> dedupe,
                                           std::shared_ptr<MemoryMaintenanceMutationCoordinator> mutation_coordinator)
    : retention_job_(std::move(scanner), std::move(mutation_coordinator)), dedupe_job_(std::move(dedupe)) {}

zelk::aio::Task<MemoryMaintenanceRunResult> MemoryMaintenanceJob::run(RunArguments arguments) {
  MemoryMaintenanceRunResult::Fields fields;
  if (arguments.retention_enabled) {
    auto outcome = co_await _run_phase<MemoryRetentionRunResult>(
        "retention", [this, &arguments]() -> zelk::aio::Task<MemoryRetentionRunResult> {
          return retention_job_.run(
              {.retention_days = arguments.retention_days, .renew_lease = arguments.renew_lease});
        });
    fields.retention = std::move(outcome.result);
    fields.retention_error = std::move(outcome.error);
  }
  if (arguments.dedupe_enabled) {
    auto outcome = co_await _run_phase<dedupe::semantic::SemanticMemoryDedupeRunResult>(
        "dedupe", [this, &arguments]() -> zelk::aio::Task<dedupe::semantic::SemanticMemoryDedupeRunResult> {
          if (!dedupe_job_) throw zelk::RuntimeError("semantic dedupe is not available for this store");
          return dedupe_job_->run({.similarity_threshold = arguments.similarity_threshold,
                                   .max_candidates_per_anchor = arguments.max_candidates_per_anchor,
                                   .max_target_memories = arguments.max_target_memories,
                                   .lookback_days = arguments.lookback_days,
                                   .renew_lease = arguments.renew_lease});
        });
    fields.dedupe = std::move(outcome.result);
    fields.dedupe_error = std::move(outcome.error);
  }
  co_return MemoryMaintenanceRunResult(std::move(fields));
}

}  // namespace zelk_memory::memory_maintenance
