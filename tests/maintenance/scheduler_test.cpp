/*
 * Tests the weekly memory-maintenance scheduler at four levels. Single cycles are stepped by hand
 * at chosen times, with names checked separately. The process-wide registry counts owners per key
 * and stops a scheduler's thread on the last release, on shutdown, or at process exit. Real
 * threads are also run on a stepped manual clock. Every scheduler uses a Saturday 01:00 slot, read
 * in the server time zone that `TimeZoneGuard` sets. A `ScriptedMaintenanceRunner` plays a queue
 * of steps, one per run, and records how many runs started and ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>
#include "memory_maintenance/scheduler.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/maintenance_fakes.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::memory_maintenance {
namespace {

using zelk::py::DateTime;
using zelk::testing::ScriptedMaintenanceRunner;
using Step = ScriptedMaintenanceRunner::Step;
using Ownership = MemoryMaintenanceSchedulerOwnership;

// Only records from this logger are compared, so log lines from the runner or the registry's other
// loggers do not disturb the expected lists.
constexpr auto kLogger = "zelk_memory.memory_maintenance.scheduler";

// Slot: Saturday 01:00 in a UTC server zone; 2025-03-08 is a Saturday.
const MemoryMaintenanceSettings kSettings({.retention_enabled = true, .cron_day = "sat", .cron_hour = 1});

// All times are UTC; day 8 is the slot's Saturday, day 15 the next Saturday, and days 7 and 9 are
// the Friday and Sunday around it.
DateTime sat(int hour, int minute, int second = 0, int day = 8) {
  return DateTime(2025, 3, day, hour, minute, second, 0, zelk::py::UTC);
}

// Each line is formatted as "LEVEL message" so a test can check the level and the text with one
// comparison.
std::vector<std::string> scheduler_lines(const zelk::testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.logger == kLogger) out.push_back(record.level + " " + record.message);
  }
  return out;
}

// ---- the cycle, stepped by hand ----

struct CycleStep {
  DateTime now;
  // The value `run_due_cycle` is expected to return at this time.
  bool ran;        // the answer of run_due_cycle
  // A cumulative count, including a run that raised.
  int total_runs;  // runs so far
  // When set, `run_due_cycle` is expected to throw `RuntimeError` instead of returning a value,
  // and `ran` is not checked.
  bool raises = false;
};

class SchedulerCycle : public ::testing::Test {
 protected:
  // Each call builds a fresh runner and scheduler, so no attempt from an earlier `play` carries
  // over. The steps run in order against one scheduler and one loop.
  void play(std::deque<Step> script, const std::vector<CycleStep>& steps) {
    auto runner = std::make_shared<ScriptedMaintenanceRunner>("runner", std::move(script));
    detail::MemoryMaintenanceScheduler scheduler("memory-maintenance:abc", kSettings, runner);
    zelk::aio::EventLoop loop;
    for (const CycleStep& step : steps) {
      if (step.raises) {
        EXPECT_THROW(scheduler.run_due_cycle(loop, step.now), zelk::RuntimeError) << step.now;
      } else {
        EXPECT_EQ(scheduler.run_due_cycle(loop, step.now), step.ran) << step.now;
      }
      EXPECT_EQ(runner->runs(), step.total_runs) << step.now;
    }
  }
  // "UTC0" makes the server zone UTC, so the `sat()` times are also the local times the slot is
  // matched against.
  zelk::testing::TimeZoneGuard zone_{"UTC0"};
};

TEST_F(SchedulerCycle, RunsOnceFromTheSlotAndCatchesUpForFifteenMinutes) {
  // Trace: at 00:59:59 the slot has not begun. At 01:00 it runs. At 01:00:30 and 01:10 it has
  // already completed, so nothing runs.
  play({}, {{sat(0, 59, 59), false, 0}, {sat(1, 0), true, 1}, {sat(1, 0, 30), false, 1}, {sat(1, 10), false, 1}});
  // A fresh scheduler still runs at exactly 01:15:00, so the end of the grace is inclusive.
  play({}, {{sat(1, 15, 0), true, 1}});
  // One second past the grace, or later that day, the slot is missed for good.
  play({}, {{sat(1, 15, 1), false, 0}, {sat(23, 0), false, 0}});
  play({}, {{sat(1, 0, 0, 7), false, 0}, {sat(1, 0, 0, 9), false, 0}});  // Friday, Sunday
}

TEST_F(SchedulerCycle, AFailedRunIsRetriedOnceAMinuteWhileTheSlotIsOpen) {
  // Trace: the raise at 01:00:10 counts as run 1. The cycles at 01:00:40 and 01:01:09 fall within
  // a minute of it and are skipped. At 01:01:10, exactly a minute later, run 2 completes, and
  // after that nothing runs.
  play({Step::RAISE, Step::COMPLETE},
       {{sat(1, 0, 10), false, 1, true}, {sat(1, 0, 40), false, 1}, {sat(1, 1, 9), false, 1},
        {sat(1, 1, 10), true, 2}, {sat(1, 2, 30), false, 2}});
}

TEST_F(SchedulerCycle, ARunWithFailuresKeepsTheSlotOpenUntilItsGraceEnds) {
  zelk::testing::LogCapture capture;
  // Each FAILURES run leaves the slot open, so runs come a minute apart until COMPLETE; a partial
  // run counts as ran=true, unlike a raise.
  play({Step::FAILURES, Step::FAILURES, Step::COMPLETE},
       {{sat(1, 0), true, 1}, {sat(1, 0, 30), false, 1}, {sat(1, 1), true, 2}, {sat(1, 2), true, 3},
        {sat(1, 3), false, 3}});
  EXPECT_EQ(scheduler_lines(capture),
            (std::vector<std::string>{"WARNING memory_maintenance_run_partial run_token=2025-03-08T01:00",
                                      "WARNING memory_maintenance_run_partial run_token=2025-03-08T01:00"}));
  // Even with failures on every run, nothing runs at 01:16 because the 15-minute grace has passed.
  play(std::deque<Step>(20, Step::FAILURES),
       {{sat(1, 0), true, 1}, {sat(1, 14), true, 2}, {sat(1, 15), true, 3}, {sat(1, 16), false, 3}});
}

// The token is the slot's local start as "YYYY-MM-DDTHH:MM", so the next Saturday gets a new token
// and runs although last week's slot already completed.
TEST_F(SchedulerCycle, EachWeekHasItsOwnToken) {
  auto runner = std::make_shared<ScriptedMaintenanceRunner>();
  detail::MemoryMaintenanceScheduler scheduler("k", kSettings, runner);
  zelk::aio::EventLoop loop;
  EXPECT_TRUE(scheduler.run_due_cycle(loop, sat(1, 0)));
  EXPECT_TRUE(scheduler.run_due_cycle(loop, sat(1, 0, 0, 15)));
  // The attempt for the 15th was at 01:00:00; a full minute later it is no longer recent, while at
  // 01:00:59 it still is.
  EXPECT_FALSE(scheduler._was_recently_attempted("2025-03-15T01:00", sat(1, 1, 0, 15)));
  EXPECT_TRUE(scheduler._was_recently_attempted("2025-03-15T01:00", sat(1, 0, 59, 15)));
  // Last week's token is never recent against this week's time.
  EXPECT_FALSE(scheduler._was_recently_attempted("2025-03-08T01:00", sat(1, 0, 30, 15)));
}

TEST_F(SchedulerCycle, TheSlotFollowsTheServerZone) {
  // In a POSIX TZ string the sign is inverted, so "UTC-7" means +07:00; this guard replaces the
  // fixture's zone for this test.
  zelk::testing::TimeZoneGuard east("UTC-7");  // Saturday 01:00 at +07:00 is Friday 18:00 UTC
  auto runner = std::make_shared<ScriptedMaintenanceRunner>();
  detail::MemoryMaintenanceScheduler scheduler("k", kSettings, runner);
  zelk::aio::EventLoop loop;
  EXPECT_FALSE(scheduler.run_due_cycle(loop, sat(1, 0)));  // 08:00 local, past the grace
  // 18:05 UTC Friday is 01:05 Saturday local, inside the grace.
  EXPECT_TRUE(scheduler.run_due_cycle(loop, DateTime(2025, 3, 7, 18, 5, 0, 0, zelk::py::UTC)));
}

// ---- names ----

TEST(SchedulerNames, ThreadNameTakesTwelveCharactersAfterTheLastColon) {
  // With a key this long, only the first twelve characters after the last colon survive.
  const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // With no colon the whole key is cut to twelve characters, and a key ending in a colon leaves an
  // empty suffix. The final case counts twelve characters, not twelve bytes, of a multi-byte
  // suffix.
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"memory-maintenance:" + digest, "memory-maintenance-0123456789ab"},
           {"abcdefghijklmnopq", "memory-maintenance-abcdefghijkl"},
           {"sqlite-history:/var/db/h.db", "memory-maintenance-/var/db/h.db"},
           {"a:b:short", "memory-maintenance-short"},
           {"key:", "memory-maintenance-"},
           {"x:ééééééééééééé", "memory-maintenance-éééééééééééé"}}) {
    EXPECT_EQ(_build_scheduler_thread_name(key), name) << key;
  }
  // A missing runner is described as "None" in log lines.
  EXPECT_EQ(_describe_runner(nullptr), "None");
}

// ---- the registry ----

std::shared_ptr<ScriptedMaintenanceRunner> runner_named(std::string name, std::deque<Step> steps = {}) {
  // The name appears in the reuse log line as the active or incoming runner.
  return std::make_shared<ScriptedMaintenanceRunner>(std::move(name), std::move(steps));
}

// The settings are checked before the key: default (disabled) settings skip with reason=disabled
// even when no key is given. With enabled settings, an empty or absent key skips as
// unsupported_client.
TEST(SchedulerRegistry, SkipsDisabledSettingsBeforeAMissingKey) {
  zelk::testing::LogCapture capture;
  auto runner = runner_named("r");
  EXPECT_EQ(ensure_memory_maintenance_scheduler_ownership(std::nullopt, MemoryMaintenanceSettings(), runner),
            Ownership::SKIPPED);
  EXPECT_FALSE(ensure_memory_maintenance_scheduler("", kSettings, runner));
  EXPECT_FALSE(ensure_memory_maintenance_scheduler(std::nullopt, kSettings, runner));
  EXPECT_EQ(scheduler_lines(capture),
            (std::vector<std::string>{"DEBUG memory_maintenance_scheduler_skipped reason=disabled",
                                      "DEBUG memory_maintenance_scheduler_skipped reason=unsupported_client",
                                      "DEBUG memory_maintenance_scheduler_skipped reason=unsupported_client"}));
  // A valid key with no runner is a usage error: it throws, and the key is not left registered.
  EXPECT_THROW(ensure_memory_maintenance_scheduler("memory-maintenance:no-runner", kSettings, nullptr),
               zelk::ValueError);
  EXPECT_FALSE(_registered_memory_maintenance_scheduler("memory-maintenance:no-runner"));
}

// Owners share one scheduler per key. A second owner only raises `ref_count`, and the scheduler
// keeps the first owner's runner and settings. Only the release that brings the count to zero
// stops the thread and removes the key.
TEST(SchedulerRegistry, OwnersAreCountedAndTheLastReleaseStopsTheThread) {
  const std::string key = "memory-maintenance:refcount";
  auto first = runner_named("first");
  auto second = runner_named("second");
  const MemoryMaintenanceSettings other({.dedupe_enabled = true, .cron_day = "mon"});
  zelk::testing::LogCapture capture;

  EXPECT_EQ(ensure_memory_maintenance_scheduler_ownership(key, kSettings, first), Ownership::CREATED);
  EXPECT_EQ(ensure_memory_maintenance_scheduler_ownership(key, other, second), Ownership::REUSED);
  auto view = _registered_memory_maintenance_scheduler(key);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ref_count, 2);
  EXPECT_EQ(view->scheduler->runner(), first);  // the incoming runner and settings are dropped
  EXPECT_EQ(view->scheduler->settings(), kSettings);
  EXPECT_TRUE(view->scheduler->is_alive());

  // This leaves one owner, so the call returns false and the thread keeps running.
  EXPECT_FALSE(release_memory_maintenance_scheduler(key));
  EXPECT_TRUE(view->scheduler->is_alive());
  EXPECT_TRUE(release_memory_maintenance_scheduler(key));
  EXPECT_FALSE(view->scheduler->is_alive());
  // The key is no longer registered, so a further release returns false and logs nothing.
  EXPECT_FALSE(release_memory_maintenance_scheduler(key));
  EXPECT_FALSE(_registered_memory_maintenance_scheduler(key));
  // The second runner was never used by the shared scheduler.
  EXPECT_EQ(second->runs(), 0);

  EXPECT_EQ(scheduler_lines(capture),
            (std::vector<std::string>{
                "INFO memory_maintenance_scheduler_registered scheduler_key=" + key + " ref_count=1",
                "DEBUG memory_maintenance_scheduler_reused scheduler_key=" + key + " ref_count=2",
                "DEBUG memory_maintenance_scheduler_reuse_ignored_input scheduler_key=" + key +
                    " active_settings=" + kSettings.str() + " incoming_settings=" + other.str() +
                    " active_runner=first incoming_runner=second",
                "DEBUG memory_maintenance_scheduler_released scheduler_key=" + key + " ref_count=1",
                "DEBUG memory_maintenance_scheduler_released scheduler_key=" + key + " ref_count=0"}));
}

// Releasing an unknown, empty or absent key is a silent no-op that returns false.
TEST(SchedulerRegistry, ReleasingWhatIsNotRegisteredChangesNothing) {
  zelk::testing::LogCapture capture;
  EXPECT_FALSE(release_memory_maintenance_scheduler("memory-maintenance:never"));
  EXPECT_FALSE(release_memory_maintenance_scheduler(""));
  EXPECT_FALSE(release_memory_maintenance_scheduler(std::nullopt));
  EXPECT_TRUE(scheduler_lines(capture).empty());
}

TEST(SchedulerRegistry, ABlankKeyIsAKeyAndARegistrationCanFollowTheLastRelease) {
  // A blank key is not trimmed or rejected; it registers like any other key.
  EXPECT_TRUE(ensure_memory_maintenance_scheduler("  ", kSettings, runner_named("blank")));
  auto old_view = _registered_memory_maintenance_scheduler("  ");
  ASSERT_TRUE(old_view);
  EXPECT_TRUE(release_memory_maintenance_scheduler("  "));
  EXPECT_TRUE(ensure_memory_maintenance_scheduler("  ", kSettings, runner_named("again")));
  auto new_view = _registered_memory_maintenance_scheduler("  ");
  ASSERT_TRUE(new_view);
  // After the last release, a new registration builds a new scheduler instead of reviving the
  // stopped one.
  EXPECT_NE(new_view->scheduler, old_view->scheduler);
  EXPECT_TRUE(release_memory_maintenance_scheduler("  "));
}

TEST(SchedulerRegistry, AFailedStartRegistersNothingAndGivesNoOwnership) {
  const std::string key = "memory-maintenance:start-failure";
  zelk::testing::LogCapture capture;
  // The thread starter is swapped for one that always throws; `previous` is kept so it can be
  // restored before the next owner starts.
  auto previous = detail::set_scheduler_thread_starter(
      [](std::function<void()>) -> std::thread { throw zelk::RuntimeError("can't start new thread"); });
  EXPECT_EQ(ensure_memory_maintenance_scheduler_ownership(key, kSettings, runner_named("failing")),
            Ownership::START_FAILED);
  detail::set_scheduler_thread_starter(
      [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  EXPECT_FALSE(ensure_memory_maintenance_scheduler(key, kSettings, runner_named("failing")));
  detail::set_scheduler_thread_starter(previous);
  EXPECT_FALSE(_registered_memory_maintenance_scheduler(key));
  const auto lines = scheduler_lines(capture);
  // Both failed starts log a warning; only the first message is checked in full.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARNING memory_maintenance_scheduler_start_failed scheduler_key=" + key +
                          " error=can't start new thread");

  // Another owner then starts the key; the caller whose start failed holds nothing to release.
  EXPECT_EQ(ensure_memory_maintenance_scheduler_ownership(key, kSettings, runner_named("working")),
            Ownership::CREATED);
  // Only CREATED and REUSED owe a release; a caller that got START_FAILED or SKIPPED must not
  // release.
  EXPECT_FALSE(holds_memory_maintenance_scheduler_owner(Ownership::START_FAILED));
  EXPECT_FALSE(holds_memory_maintenance_scheduler_owner(Ownership::SKIPPED));
  EXPECT_TRUE(holds_memory_maintenance_scheduler_owner(Ownership::REUSED));
  EXPECT_TRUE(holds_memory_maintenance_scheduler_owner(Ownership::CREATED));
  EXPECT_TRUE(release_memory_maintenance_scheduler(key));
}

// Shutdown ignores the owner count: the key here has two owners, yet both schedulers stop and
// later releases find nothing.
TEST(SchedulerRegistry, ShutdownStopsEverySchedulerWhateverItsOwners) {
  const std::string one = "memory-maintenance:shutdown-one", two = "sqlite-history:/tmp/shutdown-two.db";
  ASSERT_TRUE(ensure_memory_maintenance_scheduler(one, kSettings, runner_named("one")));
  // The second registration of the same key reuses the scheduler, and `ensure` reports false for
  // it.
  ASSERT_FALSE(ensure_memory_maintenance_scheduler(one, kSettings, runner_named("one-again")));
  ASSERT_TRUE(ensure_memory_maintenance_scheduler(two, kSettings, runner_named("two")));
  auto first = _registered_memory_maintenance_scheduler(one)->scheduler;
  auto second = _registered_memory_maintenance_scheduler(two)->scheduler;
  _shutdown_all_memory_maintenance_schedulers();
  EXPECT_FALSE(first->is_alive());
  EXPECT_FALSE(second->is_alive());
  EXPECT_FALSE(_registered_memory_maintenance_scheduler(one));
  EXPECT_FALSE(release_memory_maintenance_scheduler(one));
  EXPECT_FALSE(release_memory_maintenance_scheduler(two));
}

// ---- real threads ----

// Pins "now" at Saturday 01:00:05 UTC in a UTC server zone: the slot is due at the first cycle.
class SchedulerThread : public ::testing::Test {
 protected:
  // Fixes the server zone at UTC, so the pinned wall time below lies inside the slot.
  zelk::testing::TimeZoneGuard zone_{"UTC0"};
  // Sets the wall clock to 01:00:05 Saturday, so a new thread's first cycle is already due.
  zelk::testing::ManualEnvGuard env_{zelk::testing::wall_us(sat(1, 0, 5).timestamp_us())};
};

TEST_F(SchedulerThread, StartsRunningAtOnceUnderItsNameAndStopsOnRelease) {
  const std::string key = "memory-maintenance:0123456789abcdef0123";
  auto runner = runner_named("threaded");
  ASSERT_TRUE(ensure_memory_maintenance_scheduler(key, kSettings, runner));
  auto scheduler = _registered_memory_maintenance_scheduler(key)->scheduler;
  // The first run happens without any clock step, which shows the thread runs a cycle as soon as
  // it starts.
  ASSERT_TRUE(runner->wait_for_runs(1));
  const auto names = runner->thread_names();
  ASSERT_EQ(names.size(), 1u);
  // The registry keeps the full name, while the OS keeps only its first 15 bytes.
  EXPECT_EQ(names[0].first, "memory-maintenance-0123456789ab");  // the full name, in our registry
  EXPECT_EQ(names[0].second, "memory-maintena");                  // what the OS keeps (15 bytes)
  EXPECT_TRUE(release_memory_maintenance_scheduler(key));
  EXPECT_FALSE(scheduler->is_alive());  // an idle thread ends as soon as it is told
  EXPECT_EQ(runner->runs(), 1);
}

// A run in progress is not interrupted. The release waits up to a bound and then returns with the
// thread still alive; the thread ends once the held run finishes.
TEST_F(SchedulerThread, StopLeavesARunningRunToFinishAndTheThreadEndsAfterIt) {
  const std::string key = "memory-maintenance:held";
  auto runner = runner_named("held", {Step::HOLD});
  ASSERT_TRUE(ensure_memory_maintenance_scheduler(key, kSettings, runner));
  auto scheduler = _registered_memory_maintenance_scheduler(key)->scheduler;
  ASSERT_TRUE(runner->wait_for_runs(1));
  EXPECT_TRUE(release_memory_maintenance_scheduler(key));  // returns after its one-second bound
  EXPECT_TRUE(scheduler->is_alive());
  runner->release_hold();
  // Unlike the release, `stop` waits until the thread has ended.
  scheduler->stop();  // waits for the thread's end signal
  EXPECT_FALSE(scheduler->is_alive());
  EXPECT_EQ(runner->runs(), 1);  // no cycle after the stop
}

// Says on stderr when its scheduler let it go (after the thread ended).
class ReportingRunner : public ScriptedMaintenanceRunner {
 public:
  using ScriptedMaintenanceRunner::ScriptedMaintenanceRunner;
  // The destructor runs only once the scheduler drops its runner, so the message shows the thread
  // has been stopped and released.
  ~ReportingRunner() override { std::fprintf(stderr, "%s released\n", name().c_str()); }
};

TEST_F(SchedulerThread, ProcessExitStopsEveryScheduler) {
  // The "threadsafe" style re-executes the test binary for the child, so the child does not
  // inherit the parent's running threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // `std::exit` must run the scheduler's exit handler, which stops both threads and frees both
  // runners, one then two, before the child ends with code 3.
  EXPECT_EXIT(
      {
        ensure_memory_maintenance_scheduler("memory-maintenance:exit-one", kSettings,
                                            std::make_shared<ReportingRunner>("one"));
        ensure_memory_maintenance_scheduler("memory-maintenance:exit-two", kSettings,
                                            std::make_shared<ReportingRunner>("two"));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "one released\ntwo released");
}

// A thread still inside its run when the exit handlers have stopped every scheduler (the run waits
// here on the stepped clock, as on a slow store) stops for good at its loop's next turn, before the
// exit destroys anything it might use.
TEST_F(SchedulerThread, AtProcessExitAThreadStillInsideItsRunStopsForGood) {
  // The child starts threads, so it needs a fresh process image rather than a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct Signal {
          std::mutex mutex;
          std::condition_variable changed;
          bool set = false;
        };
        static auto& parked = *new Signal;
        detail::set_scheduler_park_observer([] {
          // Called when the scheduler thread parks for good; the flag is set under the mutex so
          // the waiting exit handler cannot miss the notification.
          std::lock_guard lock(parked.mutex);
          parked.set = true;
          parked.changed.notify_all();
        });
        // Registered before the scheduler's own exit handler, so it runs after it.
        std::atexit([] {
          // `atexit` handlers run in reverse order of registration, so this one runs after the
          // scheduler's handler has asked every thread to stop.
          std::unique_lock lock(parked.mutex);
          // The bound only keeps a broken build from hanging.
          if (!parked.changed.wait_for(lock, std::chrono::seconds(20), [] { return parked.set; })) std::_Exit(7);
          std::fputs("stopped inside its run\n", stderr);
        });
        auto runner = std::make_shared<ScriptedMaintenanceRunner>("slow", std::deque{Step::SLEEP});
        ensure_memory_maintenance_scheduler("memory-maintenance:exit-in-run", kSettings, runner);
        runner->wait_for_runs(1);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "stopped inside its run");
}

// ---- real threads on a stepped clock ----

// A manual clock that also signals each timer set on it, so a test steps time only once the
// scheduler thread waits for it.
class SteppedEnv : public zelk::EnvWrapper {
 public:
  // Wraps the manual clock as the environment and keeps its own pointer to it, so it can step the
  // clock forward.
  explicit SteppedEnv(std::shared_ptr<zelk::ManualEnv> manual) : EnvWrapper(manual), manual_(std::move(manual)) {}

  // Records every deadline ever set and wakes any waiting test; deadlines are compared by exact
  // value.
  TimerId call_at(SteadyTime deadline, std::function<void()> fn) override {
    // Signalled once the timer is set, so that a step the test makes next fires it.
    const TimerId id = EnvWrapper::call_at(deadline, std::move(fn));
    {
      std::lock_guard lock(mutex_);
      deadlines_.push_back(deadline);
    }
    changed_.notify_all();
    return id;
  }

  // Waits until a timer is set for `seconds` after now, then steps the clock to it.
  bool advance_to_timer(double seconds) {
    // The expected deadline is computed from the current monotonic time, so it matches only a
    // timer the scheduler set from this same moment.
    const auto deadline = monotonic() + std::chrono::duration_cast<SteadyTime::duration>(
                                            std::chrono::duration<double>(seconds));
    std::unique_lock lock(mutex_);
    // A 20-second real-time bound makes a scheduler that never sets the timer fail the step
    // instead of hanging the test.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] {
          return std::find(deadlines_.begin(), deadlines_.end(), deadline) != deadlines_.end();
        })) {
      return false;
    }
    lock.unlock();
    // The lock is released first, so the timer callback that this advance fires can call `call_at`
    // again without blocking.
    manual_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    return true;
  }
  // Waits until the scheduler waits for its next cycle (a timer 30 seconds ahead).
  bool wait_for_next_cycle() {
    // 30 seconds is the cycle interval; a timer with this deadline means the thread has finished
    // the cycle and gone idle.
    const auto deadline = monotonic() + std::chrono::seconds(30);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(deadlines_.begin(), deadlines_.end(), deadline) != deadlines_.end();
    });
  }

 private:
  std::shared_ptr<zelk::ManualEnv> manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Every deadline set so far, in order; the list is never trimmed, so an earlier timer with the
  // same deadline also counts.
  std::vector<SteadyTime> deadlines_;
};

class SchedulerSteppedThread : public ::testing::Test {
 protected:
  // Installs a stepped clock that starts at `start` for the rest of the test; `ManualEnv` takes
  // the wall time in microseconds.
  void start_at(const DateTime& start) {
    env_ = std::make_shared<SteppedEnv>(
        std::make_shared<zelk::ManualEnv>(zelk::testing::wall_us(start.timestamp_us())));
    scope_.emplace(env_);
  }
  // Schedulers are shut down before the environment scope ends, so no scheduler thread is still
  // using the stepped clock when it is removed.
  void TearDown() override {
    _shutdown_all_memory_maintenance_schedulers();
    scope_.reset();
  }
  zelk::testing::TimeZoneGuard zone_{"UTC0"};
  std::shared_ptr<SteppedEnv> env_;
  std::optional<zelk::ScopedEnv> scope_;
};

// Trace from 00:59:50: at 01:00:20 the slot runs with failures, and at 01:00:50 it is only 30
// seconds after that attempt. At 01:01:20 the minute has passed and the run completes. At 01:01:50
// there is nothing more to do.
TEST_F(SchedulerSteppedThread, CyclesEveryThirtySecondsAndRetriesAMinuteAfterAnAttempt) {
  start_at(sat(0, 59, 50));
  auto runner = runner_named("stepped", {Step::FAILURES, Step::COMPLETE});
  zelk::testing::LogCapture capture;
  ASSERT_TRUE(ensure_memory_maintenance_scheduler("memory-maintenance:stepped", kSettings, runner));
  ASSERT_TRUE(env_->advance_to_timer(30));  // 01:00:20: the slot runs, with failures
  ASSERT_TRUE(runner->wait_for_ended_runs(1));
  ASSERT_TRUE(env_->advance_to_timer(30));  // 01:00:50: 30 s after the attempt, nothing
  ASSERT_TRUE(env_->advance_to_timer(30));  // 01:01:20: a minute after it, the slot runs again
  ASSERT_TRUE(runner->wait_for_ended_runs(2));
  ASSERT_TRUE(env_->advance_to_timer(30));  // 01:01:50: completed, nothing more
  // Waiting for the idle timer makes sure the 01:01:50 cycle has finished before runs are counted.
  ASSERT_TRUE(env_->wait_for_next_cycle());
  EXPECT_EQ(runner->runs(), 2);
  EXPECT_TRUE(capture.contains("WARNING", "memory_maintenance_run_partial run_token=2025-03-08T01:00"));
}

// The SLEEP run is cancelled at the run timeout, which is logged as a scheduler failure. The cycle
// at 02:00:30 is far past the 15-minute grace, so the slot is not attempted again.
TEST_F(SchedulerSteppedThread, ARunPastItsHourIsCancelledAndItsSlotIsNotTriedAgain) {
  start_at(sat(1, 0));
  auto runner = runner_named("slow", {Step::SLEEP});
  const std::string key = "memory-maintenance:slow";
  zelk::testing::LogCapture capture;
  ASSERT_TRUE(ensure_memory_maintenance_scheduler(key, kSettings, runner));
  ASSERT_TRUE(runner->wait_for_runs(1));
  // Steps the clock by the run timeout, from 01:00 to 02:00, which fires the limit timer set when
  // the run started.
  ASSERT_TRUE(env_->advance_to_timer(detail::SCHEDULER_RUN_TIMEOUT_SEC));  // 02:00:00: the limit
  ASSERT_TRUE(runner->wait_for_ended_runs(1));                      // cancelled
  ASSERT_TRUE(env_->advance_to_timer(30));                          // 02:00:30: far past the grace
  ASSERT_TRUE(env_->wait_for_next_cycle());
  EXPECT_EQ(runner->runs(), 1);
  EXPECT_TRUE(capture.contains("WARNING", "memory_maintenance_scheduler_failed scheduler_key=" + key + " error="));
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
