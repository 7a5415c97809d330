#include "memory_maintenance/runtime/runner.hpp"

#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk/py/text.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_memory/memory_client.hpp>
#include "memory_maintenance/runtime.hpp"
#include "memory_maintenance/sqlite_history.hpp"

namespace zelk_memory::memory_maintenance::runtime {

namespace {

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger(MEMORY_MAINTENANCE_RUNTIME_LOGGER));
  return *log;
}

// Every error but a cancellation: what a best-effort step may catch.
bool is_ordinary(const std::exception& error) { return !zelk::aio::is_cancellation(error); }

std::shared_ptr<clients::BaseMemoryClient> build_memory_client_for_run(const MemoryMaintenanceRunnerInputs& inputs) {
  if (inputs.config && inputs.config->build_memory_client) {
    return inputs.config->build_memory_client(
        {.api_key = inputs.api_key, .instruction = inputs.instruction, .host = inputs.host});
  }
  return builder::build_from_env({.api_key = inputs.api_key, .instruction = inputs.instruction, .host = inputs.host});
}

MemoryMaintenanceRunnerOperations with_defaults(MemoryMaintenanceRunnerOperations operations) {
  if (!operations.build_memory_client) operations.build_memory_client = build_memory_client_for_run;
  if (!operations.build_knowledge_support) operations.build_knowledge_support = build_memory_maintenance_knowledge_support;
  if (!operations.run_sqlite_history_retention) operations.run_sqlite_history_retention = run_mem0_sqlite_history_retention;
  return operations;
}

}  // namespace

// ---- the runner -------------------------------------------------------------------------------

struct MemoryMaintenanceRuntimeRunner::State {
  MemoryMaintenanceRunnerInputs inputs;
  MemoryMaintenanceSettings settings;
  MemoryMaintenanceScannerBuilder scanner_builder;
  MemoryMaintenanceRunnerOperations operations;
};

namespace {

// What one run holds, released in the order lease, knowledge client, scanner, memory client.
struct RunResources {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner;
  std::shared_ptr<store::MaintenanceLease> lease;
  std::optional<MemoryMaintenanceKnowledgeSupport> knowledge_support;
};

zelk::aio::Task<MemoryMaintenanceRunResult> run_phases(std::shared_ptr<const MemoryMaintenanceRuntimeRunner::State> state,
                                                       std::shared_ptr<RunResources> resources) {
  const MemoryMaintenanceRunnerInputs& inputs = state->inputs;
  MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();
  const std::string lease_key = inputs.vector_scheduler_key && !inputs.vector_scheduler_key->empty()
                                    ? *inputs.vector_scheduler_key
                                    : inputs.scheduler_key;
  if (state->scanner_builder) {
    resources->scanner = state->scanner_builder();
    if (!resources->scanner) throw zelk::ValueError("the memory maintenance scanner builder answered no scanner");
    resources->lease = co_await _acquire_maintenance_lease(resources->scanner, lease_key);
    if (resources->lease) {
      result = co_await _run_vector_memory_maintenance(
          {.memory_client = resources->memory_client,
           .scanner = resources->scanner,
           .knowledge_graph = inputs.config ? inputs.config->knowledge_graph : std::optional<MemoryMaintenanceKnowledgeGraph>(),
           .settings = state->settings,
           .renew_lease = [lease = resources->lease] { return lease->renew(); },
           .hand_over_knowledge_support =
               [resources](MemoryMaintenanceKnowledgeSupport support) { resources->knowledge_support = std::move(support); },
           .build_knowledge_support = state->operations.build_knowledge_support});
    }
  }
  co_return co_await _run_sqlite_history_maintenance(
      {.memory_client = resources->memory_client,
       .settings = state->settings,
       .result = std::move(result),
       .enabled = inputs.sqlite_history_enabled,
       .run_sqlite_history_retention = state->operations.run_sqlite_history_retention});
}

zelk::aio::Task<void> release_resources(std::shared_ptr<RunResources> resources) {
  if (resources->lease) co_await _release_maintenance_lease(resources->lease);
  if (resources->knowledge_support && resources->knowledge_support->knowledge_client) {
    co_await _cleanup_runtime_resource(resources->knowledge_support->knowledge_client->close(),
                                       MEMORY_MAINTENANCE_KNOWLEDGE_CLIENT_RESOURCE);
  }
  if (store::MaintenanceStoreCleanup* cleanup = resources->scanner ? resources->scanner->store_cleanup() : nullptr) {
    co_await _cleanup_runtime_resource(cleanup->close(), MEMORY_MAINTENANCE_SCANNER_RESOURCE);
  }
  if (resources->memory_client) {
    co_await _cleanup_runtime_resource(resources->memory_client->close(), MEMORY_MAINTENANCE_MEMORY_CLIENT_RESOURCE);
  }
}

zelk::aio::Task<MemoryMaintenanceRunResult> run_memory_maintenance(
    std::shared_ptr<const MemoryMaintenanceRuntimeRunner::State> state) {
  auto resources = std::make_shared<RunResources>();
  // Nothing is built yet when this fails: nothing to clean up.
  resources->memory_client = state->operations.build_memory_client(state->inputs);
  std::optional<MemoryMaintenanceRunResult> result;
  std::exception_ptr failure;
  try {
    result = co_await run_phases(state, resources);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled run still releases what it holds, then the cancellation goes on.
  if (failure) co_await zelk::aio::reset_cancellation_state();
  co_await release_resources(resources);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

MemoryMaintenanceRuntimeRunner::MemoryMaintenanceRuntimeRunner(MemoryMaintenanceRunnerInputs inputs,
                                                               MemoryMaintenanceSettings settings,
                                                               MemoryMaintenanceScannerBuilder scanner_builder,
                                                               MemoryMaintenanceRunnerOperations operations)
    : state_(std::make_shared<const State>(State{.inputs = std::move(inputs),
                                                 .settings = std::move(settings),
                                                 .scanner_builder = std::move(scanner_builder),
                                                 .operations = with_defaults(std::move(operations))})) {}

zelk::aio::Task<MemoryMaintenanceRunResult> MemoryMaintenanceRuntimeRunner::run_once() const {
  return run_memory_maintenance(state_);
}

zelk::aio::Task<bool> MemoryMaintenanceRuntimeRunner::run() {
  return [](std::shared_ptr<const State> state) -> zelk::aio::Task<bool> {
    co_return (co_await run_memory_maintenance(std::move(state))).has_failures();
  }(state_);
}

const MemoryMaintenanceRunnerInputs& MemoryMaintenanceRuntimeRunner::inputs() const noexcept { return state_->inputs; }
const MemoryMaintenanceSettings& MemoryMaintenanceRuntimeRunner::settings() const noexcept { return state_->settings; }
bool MemoryMaintenanceRuntimeRunner::has_scanner_builder() const noexcept {
  return static_cast<bool>(state_->scanner_builder);
}

std::shared_ptr<MemoryMaintenanceRunner> build_memory_maintenance_runner(MemoryMaintenanceRunnerInputs inputs,
                                                                         MemoryMaintenanceSettings settings,
                                                                         MemoryMaintenanceScannerBuilder scanner_builder) {
  return std::make_shared<MemoryMaintenanceRuntimeRunner>(std::move(inputs), std::move(settings),
                                                          std::move(scanner_builder));
}

// ---- the phases -------------------------------------------------------------------------------

zelk::aio::Task<MemoryMaintenanceRunResult> _run_vector_memory_maintenance(VectorMemoryMaintenanceArguments arguments) {
  const auto build_support = arguments.build_knowledge_support ? arguments.build_knowledge_support
                                                               : MemoryMaintenanceKnowledgeSupportBuilder(
                                                                     build_memory_maintenance_knowledge_support);
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator;
  if (auto support = build_support(arguments.memory_client, arguments.knowledge_graph)) {
    coordinator = support->coordinator;
    if (arguments.hand_over_knowledge_support) arguments.hand_over_knowledge_support(std::move(*support));
  }
  auto scanner = arguments.scanner;
  MemoryMaintenanceMutationRetryStore* retry_store = _resolve_maintenance_mutation_retry_store(*scanner);
  if (coordinator && retry_store != nullptr) {
    MemoryMaintenanceRowReader read_rows;
    if (store::MemoryRowReader* reader = scanner->memory_row_reader()) {
      read_rows = [scanner, reader](std::vector<std::string> ids) { return reader->read_memory_rows(std::move(ids)); };
    }
    co_await _replay_maintenance_mutation_retries(coordinator, retry_store, std::move(read_rows));
    coordinator = std::make_shared<DurableMemoryMaintenanceMutationCoordinator>(
        std::move(coordinator), [scanner, retry_store](MemoryMaintenanceMutationResult result) {
          return _persist_maintenance_mutation_failures(retry_store, std::move(result));
        });
  }
  MemoryMaintenanceJob job(arguments.memory_client, scanner, std::move(coordinator));
  const MemoryMaintenanceSettings& settings = arguments.settings;
  co_return co_await job.run({.similarity_threshold = settings.similarity_threshold(),
                              .max_candidates_per_anchor = settings.max_candidates_per_anchor(),
                              .max_target_memories = settings.max_target_memories(),
                              .lookback_days = settings.lookback_days(),
                              .retention_days = settings.retention_days(),
                              .retention_enabled = settings.retention_enabled(),
                              .dedupe_enabled = settings.dedupe_enabled(),
                              .renew_lease = std::move(arguments.renew_lease)});
}

zelk::aio::Task<MemoryMaintenanceRunResult> _run_sqlite_history_maintenance(SQLiteHistoryMaintenanceArguments arguments) {
  if (!arguments.enabled || !arguments.settings.retention_enabled()) co_return std::move(arguments.result);
  const auto run_retention = arguments.run_sqlite_history_retention
                                 ? arguments.run_sqlite_history_retention
                                 : SQLiteHistoryRetention(run_mem0_sqlite_history_retention);
  std::optional<std::string> history_error;
  try {
    auto history = co_await run_retention(arguments.memory_client, arguments.settings.retention_days());
    co_return arguments.result.with_history(std::move(history));
  } catch (const std::exception& error) {
    if (!is_ordinary(error)) throw;
    if (_is_sqlite_busy_or_locked(error)) {
      logger().warning("mem0_sqlite_history_retention_deferred error=%s", error.what());
    } else {
      logger().exception("mem0_sqlite_history_retention_failed error=%s", error.what());
    }
    history_error = _maintenance_error_text(error);
  }
  co_return arguments.result.with_history_error(std::move(history_error));
}

bool _is_sqlite_busy_or_locked(const std::exception& error) {
  const auto* operational = dynamic_cast<const zelk::mem0::OperationalError*>(&error);
  if (operational == nullptr || operational->kind() != "OperationalError") return false;
  const std::string message = zelk::py::lower(error.what());
  for (std::string_view word : detail::SQLITE_CONTENTION_WORDS) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

// ---- the lease and the clean-up ---------------------------------------------------------------

zelk::aio::Task<std::shared_ptr<store::MaintenanceLease>> _acquire_maintenance_lease(
    std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> scanner, std::string scheduler_key) {
  store::MaintenanceLeaseFactory* factory = scanner->maintenance_lease_factory();
  if (factory == nullptr) {
    logger().warning("memory_maintenance_skipped scanner=%s reason=distributed_lease_unsupported", scanner->type_name());
    co_return nullptr;
  }
  std::shared_ptr<store::MaintenanceLease> lease = factory->create_maintenance_lease(scheduler_key);
  if (co_await lease->acquire()) co_return lease;
  logger().info("memory_maintenance_lease_unavailable scheduler_key=%s", scheduler_key);
  co_return nullptr;
}

zelk::aio::Task<void> _release_maintenance_lease(std::shared_ptr<store::MaintenanceLease> lease) {
  try {
    co_await lease->release();
  } catch (const std::exception& error) {
    if (!is_ordinary(error)) throw;
    logger().warning("memory_maintenance_lease_release_failed error=%s", error.what());
  }
}

zelk::aio::Task<void> _cleanup_runtime_resource(zelk::aio::Task<void> close, MemoryMaintenanceResourceName name) {
  try {
    co_await std::move(close);
  } catch (const std::exception& error) {
    if (!is_ordinary(error)) throw;
    logger().warning("memory_maintenance_runtime_cleanup_failed resource=%s method=%s error=%s", name.resource,
                     name.method, error.what());
  }
}

}  // namespace zelk_memory::memory_maintenance::runtime
