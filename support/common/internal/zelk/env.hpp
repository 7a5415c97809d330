#pragma once
// The environment the process runs in, as one replaceable object (the pattern of LevelDB's Env):
// the wall clock and the monotonic clock, timers, environment variables, and the workers for
// blocking work. Everything that reads the time, waits for a time, reads a variable or runs
// blocking work goes through the installed environment, so a test replaces all of it in one place
// and steps time instead of sleeping:
//
//   auto env = std::make_shared<zelk::ManualEnv>(start_time);
//   zelk::ScopedEnv installed(env);        // the whole process sees env until the scope ends
//   ... start a task that does co_await aio::sleep(30) ...
//   env->advance(std::chrono::seconds(30)); // the sleeping task wakes (on its own loop)
//
// Production code reads zelk::current_env() at the moment it needs a value and never keeps a
// reading (a test may install another environment in between). Timers are what aio::sleep and
// aio::wait_for stand on: code that waits for a time uses those, not the timers directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

class Env {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Env() = default;

  // Wall-clock time (what a timestamp shows) and monotonic time (what intervals and timers use).
  virtual WallTime now() = 0;
  virtual SteadyTime monotonic() = 0;

  // Calls `fn` once, from some thread, when monotonic() has reached `deadline`
  // (SteadyTime::max() never comes). Thread-safe.
  virtual TimerId call_at(SteadyTime deadline, std::function<void()> fn) = 0;
  // Removes a timer that has not fired yet and answers whether it did; its function is dropped
  // uncalled. A timer that is firing right now is not waited for.
  virtual bool cancel_timer(TimerId id) = 0;

  // The variable's value (the empty text included); none when it is not set.
  virtual std::optional<std::string> getenv(std::string_view name) = 0;

  // Runs `work` on a worker thread (blocking work off the event loops). `work` must not throw.
  virtual void schedule(std::function<void()> work) = 0;

  // The process's real environment: system clocks, one timer thread, the process's variables and
  // one worker pool. Never replaced; the default of current_env().
  static std::shared_ptr<Env> system();
};

namespace detail {
// Pending timers by deadline, then by order of arrival. Not synchronized: its owner locks.
class TimerQueue {
 public:
  Env::TimerId add(Env::SteadyTime deadline, std::function<void()> fn);
  // The removed timer's function, empty when there was none.
  std::function<void()> remove(Env::TimerId id);
  // Takes the earliest timer due at `now`, empty when none is.
  std::function<void()> pop_due(Env::SteadyTime now);
  std::optional<Env::SteadyTime> next_deadline() const;
  std::size_t size() const { return timers_.size(); }

 private:
  Env::TimerId next_id_ = 0;
  std::map<std::pair<Env::SteadyTime, Env::TimerId>, std::function<void()>> timers_;
  std::map<Env::TimerId, Env::SteadyTime> deadlines_;
};
}  // namespace detail

// Forwards every call to another environment; subclasses override what they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(std::shared_ptr<Env> target) : target_(std::move(target)) {}
  Env& target() const { return *target_; }

  WallTime now() override { return target_->now(); }
  SteadyTime monotonic() override { return target_->monotonic(); }
  TimerId call_at(SteadyTime deadline, std::function<void()> fn) override {
    return target_->call_at(deadline, std::move(fn));
  }
  bool cancel_timer(TimerId id) override { return target_->cancel_timer(id); }
  std::optional<std::string> getenv(std::string_view name) override { return target_->getenv(name); }
  void schedule(std::function<void()> work) override { target_->schedule(std::move(work)); }

 private:
  std::shared_ptr<Env> target_;
};

// An environment whose clocks move only when told, for tests. Timers fire inside advance(), on the
// calling thread, in deadline order (a timer that a firing one sets and that is due fires too).
// Variables can be set or hidden here without touching the process; the rest (unset variables,
// workers) goes to the target. Thread-safe.
class ManualEnv : public EnvWrapper {
 public:
  // The wall clock starts at `start`, the monotonic clock at its epoch.
  explicit ManualEnv(WallTime start = WallTime{}, std::shared_ptr<Env> target = Env::system());

  WallTime now() override;
  SteadyTime monotonic() override;
  TimerId call_at(SteadyTime deadline, std::function<void()> fn) override;
  bool cancel_timer(TimerId id) override;
  std::optional<std::string> getenv(std::string_view name) override;

  // Moves both clocks forward by `step` (not below zero), then fires the timers now due.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall clock only (a clock change); timers are not touched.
  void set_now(WallTime wall);
  // Pending timers: how many, and the earliest deadline.
  std::size_t pending_timers() const;
  std::optional<SteadyTime> next_deadline() const;

  // A variable value seen instead of the target's; unset_var hides the target's value.
  void set_var(std::string name, std::string value);
  void unset_var(std::string name);

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  SteadyTime steady_{};
  detail::TimerQueue timers_;
  std::map<std::string, std::optional<std::string>, std::less<>> vars_;
};

// The installed environment (Env::system() unless replaced).
std::shared_ptr<Env> current_env();
// Installs `env` for the whole process and answers the previous one; nullptr installs the system
// environment.
std::shared_ptr<Env> set_env(std::shared_ptr<Env> env);

// Installs an environment for its lifetime and puts the previous one back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::shared_ptr<Env> env) : previous_(set_env(std::move(env))) {}
  ~ScopedEnv() { set_env(std::move(previous_)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::shared_ptr<Env> previous_;
};

// Reading the environment at the moment a value is needed (never at load time), through the
// installed environment. getenv: the value, the empty text included; getenv_nonempty: none when
// unset or empty.
std::optional<std::string> getenv(std::string_view name);
std::optional<std::string> getenv_nonempty(std::string_view name);

// Runs jobs one at a time, in the order posted, on the workers of the installed environment: for a
// resource that admits one user at a time (one SQLite connection). Copies share the queue.
class SerialExecutor {
 public:
  SerialExecutor();
  // `job` must not throw.
  void post(std::function<void()> job) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Number of threads of the system environment's worker pool (CPUs + 4, at most 32).
std::size_t worker_pool_size();

}  // namespace zelk
