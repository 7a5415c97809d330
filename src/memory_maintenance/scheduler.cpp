#include "memory_maintenance/scheduler.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::memory_maintenance {

using zelk::py::DateTime;

namespace {

// Process-wide objects that exit hooks and still-running scheduler threads use: created on first
// use and never destroyed, so no static destructor runs under them.
zelk_core::Logger& logger() {
  static auto* log = new std::shared_ptr<zelk_core::Logger>(
      zelk_core::LoggerManager().get_logger("zelk_memory.memory_maintenance.scheduler"));
  return **log;
}

struct Registration {
  std::string key;
  std::shared_ptr<detail::MemoryMaintenanceScheduler> scheduler;
  int ref_count = 0;
};

struct Registry {
  std::mutex mutex;
  std::vector<Registration> schedulers;  // in registration order
  bool atexit_registered = false;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

void prepare_thread_runtime();

// The loops of the scheduler threads that have not ended, registered or not (a released
// scheduler's thread may still be inside its run). Never destroyed.
struct RunningLoops {
  std::mutex mutex;
  std::vector<zelk::aio::EventLoop*> loops;
  bool exiting = false;
};

RunningLoops& running_loops() {
  static auto* instance = new RunningLoops;
  return *instance;
}

struct ParkObserver {
  std::mutex mutex;
  detail::SchedulerParkObserver observer;
};
ParkObserver& park_observer() {
  static auto* instance = new ParkObserver;
  return *instance;
}

// Keeps the calling thread until the process ends.
[[noreturn]] void park_forever() {
  detail::SchedulerParkObserver observer;
  {
    std::lock_guard lock(park_observer().mutex);
    observer = park_observer().observer;
  }
  if (observer) observer();
  for (;;) ::pause();
}

// At process exit, once the schedulers were told to stop and given their bounded wait: a thread
// still inside a run stops at its loop's next turn and never runs again, so it touches nothing
// that the exit destroys from here on (a detached thread is never joined; the process ends with
// it). A thread that starts after this point does not run at all.
void park_running_threads() {
  RunningLoops& r = running_loops();
  std::lock_guard lock(r.mutex);
  r.exiting = true;
  for (zelk::aio::EventLoop* loop : r.loops) {
    try {
      loop->call_soon_threadsafe(park_forever);
    } catch (const zelk::Error&) {
    }
  }
}

// Under the registry's lock. Installed when the first scheduler starts rather than at load: a
// hook installed at load would run after the destructors of everything created later, which
// the threads it stops still use.
void install_exit_hook(Registry& r) {
  if (r.atexit_registered) return;
  prepare_thread_runtime();
  std::atexit([] {
    _shutdown_all_memory_maintenance_schedulers();
    park_running_threads();
  });
  r.atexit_registered = true;
}

Registration* find(Registry& r, std::string_view key) {
  for (auto& registration : r.schedulers) {
    if (registration.key == key) return &registration;
  }
  return nullptr;
}

// How threads start; its own lock, since a scheduler starts under the registry's lock.
struct ThreadStarter {
  std::mutex mutex;
  detail::SchedulerThreadStarter starter;  // empty: std::thread
};
ThreadStarter& thread_starter() {
  static auto* instance = new ThreadStarter;
  return *instance;
}

std::thread start_thread(std::function<void()> body) {
  detail::SchedulerThreadStarter starter;
  {
    std::lock_guard lock(thread_starter().mutex);
    starter = thread_starter().starter;
  }
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

// The first `count` code points of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    const bool starts_character = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) break;
  }
  return text.substr(0, pos);
}

// Creates the process-wide pieces a scheduler thread uses (the loop and thread-name registries,
// the logger, the clock). Exit hooks and static destructors run in reverse order of their
// creation, so what exists before the exit hook is installed is still there when it stops the
// threads. What a run creates later (the worker pool, the pieces of the run itself) is never
// destroyed, since a thread may outlive the hook's bounded wait.
void prepare_thread_runtime() {
  zelk::current_env();
  { zelk::aio::EventLoop loop; }
  zelk::aio::thread_name(std::this_thread::get_id());
  logger();
  running_loops();
  DateTime::now_local();
}

}  // namespace

// ---- the scheduler ----

struct detail::MemoryMaintenanceScheduler::State {
  State(std::string key, MemoryMaintenanceSettings settings, std::shared_ptr<MemoryMaintenanceRunner> runner)
      : scheduler_key(std::move(key)),
        settings(std::move(settings)),
        runner(std::move(runner)),
        thread_name(_build_scheduler_thread_name(scheduler_key)) {}

  const std::string scheduler_key;
  const MemoryMaintenanceSettings settings;
  const std::shared_ptr<MemoryMaintenanceRunner> runner;
  const std::string thread_name;

  // The stop event and the thread's life, shared between owners and the thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool started = false;
  bool finished = false;

  // Run state: read and written by the scheduler's own thread only.
  std::optional<std::string> completed_run_token;
  std::optional<std::string> last_attempt_token;
  std::optional<DateTime> last_attempt_at;

  bool stopping() const {
    std::lock_guard lock(mutex);
    return stop_requested;
  }

  // Waits until the stop event is set or `seconds` have passed on the installed environment's
  // clock (a manual clock in tests: stepping it ends the wait).
  static void wait_for_stop(const std::shared_ptr<State>& self, double seconds) {
    const std::shared_ptr<zelk::Env> env = zelk::current_env();
    auto elapsed = std::make_shared<bool>(false);  // guarded by self->mutex
    const auto deadline = env->monotonic() + std::chrono::duration_cast<zelk::Env::SteadyTime::duration>(
                                                 std::chrono::duration<double>(seconds));
    const zelk::Env::TimerId timer = env->call_at(deadline, [self, elapsed] {
      {
        std::lock_guard lock(self->mutex);
        *elapsed = true;
      }
      self->changed.notify_all();
    });
    {
      std::unique_lock lock(self->mutex);
      self->changed.wait(lock, [&] { return self->stop_requested || *elapsed; });
    }
    env->cancel_timer(timer);
  }

  bool was_recently_attempted(const std::string& run_token, const DateTime& current_time) const {
    if (last_attempt_token != run_token || !last_attempt_at) return false;
    return current_time - *last_attempt_at < detail::SCHEDULER_RETRY_INTERVAL;
  }

  bool run_due_cycle(zelk::aio::EventLoop& loop, std::optional<DateTime> current_time) {
    DateTime now = current_time ? *current_time : DateTime::now_local();
    if (!now.is_aware()) now = now.replace_utc_offset(zelk::py::UTC);
    const auto slot = settings.scheduled_run_at(now);
    if (!slot) return false;
    if (now - *slot > detail::SCHEDULER_MISSED_RUN_GRACE) return false;
    const std::string run_token = slot->strftime("%Y-%m-%dT%H:%M");
    if (completed_run_token == run_token) return false;
    if (was_recently_attempted(run_token, now)) return false;
    last_attempt_token = run_token;
    last_attempt_at = now;
    const bool has_failures =
        loop.run_until_complete(zelk::aio::wait_for(runner->run(), detail::SCHEDULER_RUN_TIMEOUT_SEC));
    if (has_failures) {
      logger().warning("memory_maintenance_run_partial run_token=%s", run_token);
      return true;
    }
    completed_run_token = run_token;
    return true;
  }

  static void run_forever(std::shared_ptr<State> self) {
    zelk::aio::set_current_thread_name(self->thread_name);
    {
      zelk::aio::EventLoop loop;
      bool runs = false;
      {
        RunningLoops& r = running_loops();
        std::lock_guard lock(r.mutex);
        if (!r.exiting) {
          r.loops.push_back(&loop);
          runs = true;
        }
      }
      try {
        while (runs && !self->stopping()) {
          try {
            self->run_due_cycle(loop, std::nullopt);
          } catch (const zelk::Error& error) {
            logger().warning("memory_maintenance_scheduler_failed scheduler_key=%s error=%s", self->scheduler_key,
                             error.what());
          } catch (const std::exception& error) {
            if (zelk::aio::is_cancellation(error)) throw;
            logger().warning("memory_maintenance_scheduler_failed scheduler_key=%s error=%s", self->scheduler_key,
                             error.what());
          }
          wait_for_stop(self, detail::SCHEDULER_POLL_INTERVAL_SEC);
        }
      } catch (...) {
        // A cancellation (or anything that is not an ordinary error) ends the thread.
      }
      {
        RunningLoops& r = running_loops();
        std::lock_guard lock(r.mutex);
        std::erase(r.loops, &loop);
      }
      try {
        loop.close();
      } catch (const zelk::Error&) {
      }
    }
    {
      std::lock_guard lock(self->mutex);
      self->finished = true;
    }
    self->changed.notify_all();
  }
};

detail::MemoryMaintenanceScheduler::MemoryMaintenanceScheduler(std::string scheduler_key, MemoryMaintenanceSettings settings,
                                                         std::shared_ptr<MemoryMaintenanceRunner> runner) {
  if (!runner) throw zelk::ValueError("runner must not be None");
  state_ = std::make_shared<State>(std::move(scheduler_key), std::move(settings), std::move(runner));
}

detail::MemoryMaintenanceScheduler::~MemoryMaintenanceScheduler() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop_requested = true;
  }
  state_->changed.notify_all();
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard lock(state_->mutex);
    finished = state_->finished;
  }
  if (finished && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own state and ends after its current run
  }
}

void detail::MemoryMaintenanceScheduler::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) throw zelk::RuntimeError("threads can only be started once");
    state_->started = true;
  }
  try {
    thread_ = start_thread([state = state_] { State::run_forever(state); });
  } catch (const std::system_error& error) {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    throw zelk::RuntimeError(error.what());
  } catch (...) {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    throw;
  }
}

void detail::MemoryMaintenanceScheduler::stop() {
  std::unique_lock lock(state_->mutex);
  state_->stop_requested = true;
  state_->changed.notify_all();
  if (!state_->started || state_->finished || !thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) return;  // a runner stopping its own scheduler
  state_->changed.wait_for(lock, std::chrono::seconds(1), [this] { return state_->finished; });
  const bool finished = state_->finished;
  lock.unlock();
  if (finished) thread_.join();
}

bool detail::MemoryMaintenanceScheduler::run_due_cycle(zelk::aio::EventLoop& loop, std::optional<DateTime> current_time) {
  return state_->run_due_cycle(loop, std::move(current_time));
}

bool detail::MemoryMaintenanceScheduler::_was_recently_attempted(const std::string& run_token,
                                                          const DateTime& current_time) const {
  return state_->was_recently_attempted(run_token, current_time);
}

const std::string& detail::MemoryMaintenanceScheduler::scheduler_key() const noexcept { return state_->scheduler_key; }
const MemoryMaintenanceSettings& detail::MemoryMaintenanceScheduler::settings() const noexcept { return state_->settings; }
const std::shared_ptr<MemoryMaintenanceRunner>& detail::MemoryMaintenanceScheduler::runner() const noexcept {
  return state_->runner;
}
bool detail::MemoryMaintenanceScheduler::is_alive() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->finished;
}
std::string detail::MemoryMaintenanceScheduler::thread_name() const { return state_->thread_name; }

// ---- the registry ----

std::string_view to_string(MemoryMaintenanceSchedulerOwnership outcome) {
  switch (outcome) {
    case MemoryMaintenanceSchedulerOwnership::CREATED: return "created";
    case MemoryMaintenanceSchedulerOwnership::REUSED: return "reused";
    case MemoryMaintenanceSchedulerOwnership::SKIPPED: return "skipped";
    case MemoryMaintenanceSchedulerOwnership::START_FAILED: return "start_failed";
  }
  return "unknown";
}

MemoryMaintenanceSchedulerOwnership ensure_memory_maintenance_scheduler_ownership(
    std::optional<std::string> scheduler_key, const MemoryMaintenanceSettings& settings,
    std::shared_ptr<MemoryMaintenanceRunner> runner) {
  if (!settings.enabled()) {
    logger().debug("%s reason=disabled", detail::SCHEDULER_EVENT_SKIPPED);
    return MemoryMaintenanceSchedulerOwnership::SKIPPED;
  }
  if (!scheduler_key || scheduler_key->empty()) {
    logger().debug("%s reason=unsupported_client", detail::SCHEDULER_EVENT_SKIPPED);
    return MemoryMaintenanceSchedulerOwnership::SKIPPED;
  }
  if (!runner) throw zelk::ValueError("runner must not be None");
  const std::string& key = *scheduler_key;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (Registration* existing = find(r, key)) {
    existing->ref_count += 1;
    logger().debug("%s scheduler_key=%s ref_count=%s", detail::SCHEDULER_EVENT_REUSED, key, existing->ref_count);
    logger().debug(
        "memory_maintenance_scheduler_reuse_ignored_input scheduler_key=%s active_settings=%s incoming_settings=%s "
        "active_runner=%s incoming_runner=%s",
        key, existing->scheduler->settings().str(), settings.str(),
        _describe_runner(existing->scheduler->runner().get()), _describe_runner(runner.get()));
    return MemoryMaintenanceSchedulerOwnership::REUSED;
  }
  auto scheduler = std::make_shared<detail::MemoryMaintenanceScheduler>(key, settings, std::move(runner));
  install_exit_hook(r);
  try {
    scheduler->start();
  } catch (const zelk::Error& error) {
    logger().warning("%s scheduler_key=%s error=%s", detail::SCHEDULER_EVENT_START_FAILED, key, error.what());
    return MemoryMaintenanceSchedulerOwnership::START_FAILED;
  }
  r.schedulers.push_back(Registration{key, std::move(scheduler), 1});
  logger().info("%s scheduler_key=%s ref_count=1", detail::SCHEDULER_EVENT_REGISTERED, key);
  return MemoryMaintenanceSchedulerOwnership::CREATED;
}

bool ensure_memory_maintenance_scheduler(std::optional<std::string> scheduler_key,
                                         const MemoryMaintenanceSettings& settings,
                                         std::shared_ptr<MemoryMaintenanceRunner> runner) {
  return ensure_memory_maintenance_scheduler_ownership(std::move(scheduler_key), settings, std::move(runner)) ==
         MemoryMaintenanceSchedulerOwnership::CREATED;
}

bool release_memory_maintenance_scheduler(std::optional<std::string> scheduler_key) {
  if (!scheduler_key || scheduler_key->empty()) return false;
  const std::string& key = *scheduler_key;
  std::shared_ptr<detail::MemoryMaintenanceScheduler> scheduler;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Registration* registration = find(r, key);
    if (!registration) return false;
    registration->ref_count -= 1;
    if (registration->ref_count > 0) {
      logger().debug("%s scheduler_key=%s ref_count=%s", detail::SCHEDULER_EVENT_RELEASED, key, registration->ref_count);
      return false;
    }
    scheduler = std::move(registration->scheduler);
    std::erase_if(r.schedulers, [&](const Registration& entry) { return entry.key == key; });
  }
  scheduler->stop();
  logger().debug("%s scheduler_key=%s ref_count=0", detail::SCHEDULER_EVENT_RELEASED, key);
  return true;
}

void _shutdown_all_memory_maintenance_schedulers() {
  std::vector<Registration> registrations;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    registrations.swap(r.schedulers);
  }
  for (auto& registration : registrations) registration.scheduler->stop();
}

void _register_atexit_once() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  install_exit_hook(r);
}

std::string _build_scheduler_thread_name(std::string_view scheduler_key) {
  const auto colon = scheduler_key.rfind(':');
  const std::string_view part = colon == std::string_view::npos ? scheduler_key : scheduler_key.substr(colon + 1);
  return std::string(detail::SCHEDULER_THREAD_NAME_PREFIX) + "-" +
         std::string(first_characters(part, detail::SCHEDULER_THREAD_NAME_DIGEST_LENGTH));
}

std::string _describe_runner(const MemoryMaintenanceRunner* runner) { return runner ? runner->name() : "None"; }

std::optional<detail::MemoryMaintenanceSchedulerRegistrationView> _registered_memory_maintenance_scheduler(
    std::string_view scheduler_key) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const Registration* registration = find(r, scheduler_key);
  if (!registration) return std::nullopt;
  return detail::MemoryMaintenanceSchedulerRegistrationView{registration->scheduler, registration->ref_count};
}

namespace detail {
SchedulerThreadStarter set_scheduler_thread_starter(SchedulerThreadStarter starter) {
  std::lock_guard lock(thread_starter().mutex);
  return std::exchange(thread_starter().starter, std::move(starter));
}
SchedulerParkObserver set_scheduler_park_observer(SchedulerParkObserver observer) {
  std::lock_guard lock(park_observer().mutex);
  return std::exchange(park_observer().observer, std::move(observer));
}
}  // namespace detail

}  // namespace zelk_memory::memory_maintenance
