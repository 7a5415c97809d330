#pragma once
// The maintenance scheduler threads and their process-wide registry.
//
// One scheduler per scheduler key: a thread with its own event loop that, every 30 seconds, asks
// the settings whether the weekly slot is due and then runs the key's runner, until one run of the
// slot ends without failures (catch-up up to 15 minutes after the slot, a retry at most once a
// minute while the slot is open, one hour per run). The registry counts the owners of each key,
// stops a scheduler when its last owner releases it, and stops every scheduler at process exit.
//
//   auto outcome = ensure_memory_maintenance_scheduler_ownership(key, settings, runner);
//   if (holds_memory_maintenance_scheduler_owner(outcome)) { ... later:
//     release_memory_maintenance_scheduler(key); }
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_memory/memory_maintenance.hpp>

namespace zelk::aio {
class EventLoop;
}

namespace zelk_memory::memory_maintenance {

namespace detail {
inline constexpr double SCHEDULER_POLL_INTERVAL_SEC = 30.0;
inline constexpr double SCHEDULER_RUN_TIMEOUT_SEC = 3600.0;
inline constexpr zelk::py::Microseconds SCHEDULER_MISSED_RUN_GRACE = std::chrono::minutes(15);
inline constexpr zelk::py::Microseconds SCHEDULER_RETRY_INTERVAL = std::chrono::minutes(1);
inline constexpr std::string_view SCHEDULER_THREAD_NAME_PREFIX = "memory-maintenance";
inline constexpr std::size_t SCHEDULER_THREAD_NAME_DIGEST_LENGTH = 12;
inline constexpr std::string_view SCHEDULER_EVENT_REGISTERED = "memory_maintenance_scheduler_registered";
inline constexpr std::string_view SCHEDULER_EVENT_REUSED = "memory_maintenance_scheduler_reused";
inline constexpr std::string_view SCHEDULER_EVENT_RELEASED = "memory_maintenance_scheduler_released";
inline constexpr std::string_view SCHEDULER_EVENT_SKIPPED = "memory_maintenance_scheduler_skipped";
inline constexpr std::string_view SCHEDULER_EVENT_START_FAILED = "memory_maintenance_scheduler_start_failed";
}  // namespace detail

// What a scheduler runs in its slot. The scheduler reads one thing of a run's result: whether it
// reported failures (a result that carries no such flag counts as complete).
class MemoryMaintenanceRunner {
 public:
  virtual ~MemoryMaintenanceRunner() = default;
  // One run; true when it ended with failures. Runs on the scheduler thread's event loop.
  virtual zelk::aio::Task<bool> run() = 0;
  // The text standing for this runner in log lines.
  virtual std::string name() const = 0;
};

// A runner made of a name and an operation.
class FunctionMemoryMaintenanceRunner final : public MemoryMaintenanceRunner {
 public:
  using Operation = std::function<zelk::aio::Task<bool>()>;
  FunctionMemoryMaintenanceRunner(std::string name, Operation operation)
      : name_(std::move(name)), operation_(std::move(operation)) {}
  zelk::aio::Task<bool> run() override { return operation_(); }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  Operation operation_;
};

namespace detail {

// Own one background loop for one configured maintenance target. Internal to this module (the
// registry creates, starts and stops it); tests drive its cycle directly.
class MemoryMaintenanceScheduler {
 public:
  // Starts nothing. zelk::ValueError for a null runner.
  MemoryMaintenanceScheduler(std::string scheduler_key, MemoryMaintenanceSettings settings,
                              std::shared_ptr<MemoryMaintenanceRunner> runner);
  // Signals the thread to stop and lets it end on its own (never blocks).
  ~MemoryMaintenanceScheduler();
  MemoryMaintenanceScheduler(const MemoryMaintenanceScheduler&) = delete;
  MemoryMaintenanceScheduler& operator=(const MemoryMaintenanceScheduler&) = delete;

  // Starts the thread (once; zelk::RuntimeError when it cannot start or was started before).
  void start();
  // Sets the stop event; when the thread is alive, waits at most 1.0 second for it to end. A
  // thread inside a run finishes that run (at most its time limit) and then ends by itself.
  void stop();

  // One due check at `current_time` (default: now, local): true when the runner ran to an end,
  // with or without failures; false when nothing ran. An error of the run (the time-out
  // included) reaches the caller; the attempt stays recorded.
  bool run_due_cycle(zelk::aio::EventLoop& loop, std::optional<zelk::py::DateTime> current_time = std::nullopt);
  // True while `run_token` was attempted less than one retry interval before `current_time`.
  bool _was_recently_attempted(const std::string& run_token, const zelk::py::DateTime& current_time) const;

  const std::string& scheduler_key() const noexcept;
  const MemoryMaintenanceSettings& settings() const noexcept;
  const std::shared_ptr<MemoryMaintenanceRunner>& runner() const noexcept;
  // Whether the thread was started and has not ended yet.
  bool is_alive() const;
  std::string thread_name() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace detail

// The outcome of ensuring a key's scheduler. Only CREATED and REUSED give the caller an owner
// count; only such a caller may release the key (a caller whose start failed must never stop
// another owner's scheduler of the same key).
enum class MemoryMaintenanceSchedulerOwnership { CREATED, REUSED, SKIPPED, START_FAILED };
std::string_view to_string(MemoryMaintenanceSchedulerOwnership outcome);
inline bool holds_memory_maintenance_scheduler_owner(MemoryMaintenanceSchedulerOwnership outcome) {
  return outcome == MemoryMaintenanceSchedulerOwnership::CREATED ||
         outcome == MemoryMaintenanceSchedulerOwnership::REUSED;
}

// Registers one owner of `scheduler_key`: disabled settings or a missing key (none or empty; a
// blank key counts as given) are skipped; a registered key gains an owner and keeps its own
// settings and runner (the incoming ones are dropped); otherwise a new scheduler is started and
// registered with one owner. zelk::ValueError for a null runner.
MemoryMaintenanceSchedulerOwnership ensure_memory_maintenance_scheduler_ownership(
    std::optional<std::string> scheduler_key, const MemoryMaintenanceSettings& settings,
    std::shared_ptr<MemoryMaintenanceRunner> runner);
// As above; true only when a new scheduler was created, started and registered.
bool ensure_memory_maintenance_scheduler(std::optional<std::string> scheduler_key,
                                         const MemoryMaintenanceSettings& settings,
                                         std::shared_ptr<MemoryMaintenanceRunner> runner);
// Gives up one owner; true only when this call removed the last owner and stopped the scheduler.
bool release_memory_maintenance_scheduler(std::optional<std::string> scheduler_key);

// Empties the registry and stops every scheduler in registration order, ignoring owner counts
// (the process-exit hook; may be called directly).
void _shutdown_all_memory_maintenance_schedulers();
// Installs the process-exit hook once. Done when the first scheduler starts: exit hooks and static
// destructors run in reverse order of creation, and the hook must run before the destructors of
// the runtime pieces that scheduler threads use.
void _register_atexit_once();

// "memory-maintenance-" and the first 12 characters of the key after its last colon.
std::string _build_scheduler_thread_name(std::string_view scheduler_key);
// The runner's name for log lines ("None" for no runner).
std::string _describe_runner(const MemoryMaintenanceRunner* runner);

// Internal, for tests and diagnostics: the registered scheduler of a key and its owner count.
namespace detail {
struct MemoryMaintenanceSchedulerRegistrationView {
  std::shared_ptr<MemoryMaintenanceScheduler> scheduler;
  int ref_count = 0;
};
}  // namespace detail
std::optional<detail::MemoryMaintenanceSchedulerRegistrationView> _registered_memory_maintenance_scheduler(
    std::string_view scheduler_key);

namespace detail {
// Internal, for tests: how scheduler threads are started (std::thread by default). Answers the
// previous starter; an empty function restores the default.
using SchedulerThreadStarter = std::function<std::thread(std::function<void()>)>;
SchedulerThreadStarter set_scheduler_thread_starter(SchedulerThreadStarter starter);
// Internal, for tests: called on a scheduler thread that process exit stopped inside its run, as
// it stops for good. Answers the previous observer.
using SchedulerParkObserver = std::function<void()>;
SchedulerParkObserver set_scheduler_park_observer(SchedulerParkObserver observer);
}  // namespace detail

}  // namespace zelk_memory::memory_maintenance
