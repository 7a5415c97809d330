#include <zelk/env.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <utility>

namespace zelk {

namespace {

// Runs `fn` with `lock` released and drops it before the lock is taken again: it may hold
// anything, and it must never run under the lock.
void run_unlocked(std::unique_lock<std::mutex>& lock, std::function<void()> fn) {
  lock.unlock();
  fn();
  fn = nullptr;
  lock.lock();
}

// Joins `thread` unless it is the calling thread (exit called from it), which is left to end with
// the process.
void join_unless_current(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

// One thread that fires the system environment's timers; started by the first timer, stopped at
// process exit. Timers set after that never fire.
class TimerThread {
 public:
  // At process exit: a timer firing now ends first.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    join_unless_current(thread_);
  }

  Env::TimerId add(Env::SteadyTime deadline, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!stopping_ && !thread_.joinable()) thread_ = std::thread([this] { run(); });
    auto earliest = timers_.next_deadline();
    if (!earliest || deadline < *earliest) wake_.notify_all();
    return timers_.add(deadline, std::move(fn));
  }

  bool cancel(Env::TimerId id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    dropped = timers_.remove(id);
    return static_cast<bool>(dropped);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto next = timers_.next_deadline();
      if (!next || *next == Env::SteadyTime::max()) {
        wake_.wait(lock);
      } else if (auto fn = timers_.pop_due(std::chrono::steady_clock::now())) {
        run_unlocked(lock, std::move(fn));
      } else {
        wake_.wait_until(lock, *next);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  detail::TimerQueue timers_;
  std::thread thread_;
};

// Fixed-size pool, started by the first job, stopped at process exit: the running jobs end, and the
// queued ones and those posted later never run. They are kept, not destroyed: a job holds its
// caller's suspended coroutine, which must not be torn down from under its own thread.
class WorkerPool {
 public:
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) join_unless_current(thread);
  }

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        queue_.push_back(std::move(work));
        return;
      }
      if (threads_.empty()) {
        for (std::size_t i = 0; i < worker_pool_size(); ++i) threads_.emplace_back([this] { run(); });
      }
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      run_unlocked(lock, std::move(work));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

// Never destroyed, and stopped where their destructors used to run (at exit, in reverse order of
// creation): a thread that outlives the exit handlers (a scheduler thread past its bounded stop)
// may still set timers and post work while the process ends.
TimerThread& timer_thread() {
  static TimerThread* timers = [] {
    auto* created = new TimerThread;
    std::atexit([] { timer_thread().stop(); });
    return created;
  }();
  return *timers;
}

WorkerPool& worker_pool() {
  static WorkerPool* pool = [] {
    auto* created = new WorkerPool;
    std::atexit([] { worker_pool().stop(); });
    return created;
  }();
  return *pool;
}

class SystemEnv final : public Env {
 public:
  WallTime now() override { return std::chrono::system_clock::now(); }
  SteadyTime monotonic() override { return std::chrono::steady_clock::now(); }
  TimerId call_at(SteadyTime deadline, std::function<void()> fn) override {
    return timer_thread().add(deadline, std::move(fn));
  }
  bool cancel_timer(TimerId id) override { return timer_thread().cancel(id); }
  std::optional<std::string> getenv(std::string_view name) override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  void schedule(std::function<void()> work) override { worker_pool().post(std::move(work)); }
};

std::mutex& installed_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: code running during static destruction may still read the environment. The
// system environment itself holds nothing; its timer thread and pool stop at exit.
std::shared_ptr<Env>& installed() {
  static auto* env = new std::shared_ptr<Env>(Env::system());
  return *env;
}

}  // namespace

// ---- TimerQueue --------------------------------------------------------------------------------

namespace detail {

Env::TimerId TimerQueue::add(Env::SteadyTime deadline, std::function<void()> fn) {
  Env::TimerId id = ++next_id_;
  timers_.emplace(std::pair(deadline, id), std::move(fn));
  deadlines_.emplace(id, deadline);
  return id;
}

std::function<void()> TimerQueue::remove(Env::TimerId id) {
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return {};
  auto timer = timers_.find(std::pair(it->second, id));
  std::function<void()> fn = std::move(timer->second);
  timers_.erase(timer);
  deadlines_.erase(it);
  // A timer holds a function; an empty one still counts as removed.
  return fn ? fn : [] {};
}

std::function<void()> TimerQueue::pop_due(Env::SteadyTime now) {
  if (timers_.empty() || timers_.begin()->first.first > now) return {};
  auto first = timers_.begin();
  std::function<void()> fn = std::move(first->second);
  deadlines_.erase(first->first.second);
  timers_.erase(first);
  return fn ? fn : [] {};
}

std::optional<Env::SteadyTime> TimerQueue::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace detail

std::shared_ptr<Env> Env::system() {
  static auto* env = new std::shared_ptr<Env>(std::make_shared<SystemEnv>());
  return *env;
}

// ---- ManualEnv ---------------------------------------------------------------------------------

ManualEnv::ManualEnv(WallTime start, std::shared_ptr<Env> target)
    : EnvWrapper(target ? std::move(target) : Env::system()), wall_(start) {}

Env::WallTime ManualEnv::now() {
  std::lock_guard lock(mutex_);
  return wall_;
}

Env::SteadyTime ManualEnv::monotonic() {
  std::lock_guard lock(mutex_);
  return steady_;
}

Env::TimerId ManualEnv::call_at(SteadyTime deadline, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  return timers_.add(deadline, std::move(fn));
}

bool ManualEnv::cancel_timer(TimerId id) {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  dropped = timers_.remove(id);
  return static_cast<bool>(dropped);
}

void ManualEnv::advance(std::chrono::nanoseconds step) {
  step = std::max(step, std::chrono::nanoseconds::zero());
  std::unique_lock lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(step);
  while (auto fn = timers_.pop_due(steady_)) run_unlocked(lock, std::move(fn));
}

void ManualEnv::set_now(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t ManualEnv::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::optional<Env::SteadyTime> ManualEnv::next_deadline() const {
  std::lock_guard lock(mutex_);
  return timers_.next_deadline();
}

std::optional<std::string> ManualEnv::getenv(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    auto it = vars_.find(name);
    if (it != vars_.end()) return it->second;
  }
  return EnvWrapper::getenv(name);
}

void ManualEnv::set_var(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  vars_[std::move(name)] = std::move(value);
}

void ManualEnv::unset_var(std::string name) {
  std::lock_guard lock(mutex_);
  vars_[std::move(name)] = std::nullopt;
}

// ---- the installed environment -----------------------------------------------------------------

std::shared_ptr<Env> current_env() {
  std::lock_guard lock(installed_mutex());
  return installed();
}

std::shared_ptr<Env> set_env(std::shared_ptr<Env> env) {
  if (!env) env = Env::system();
  std::lock_guard lock(installed_mutex());
  return std::exchange(installed(), std::move(env));
}

std::optional<std::string> getenv(std::string_view name) { return current_env()->getenv(name); }

std::optional<std::string> getenv_nonempty(std::string_view name) {
  auto value = getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// ---- SerialExecutor ----------------------------------------------------------------------------

struct SerialExecutor::State : std::enable_shared_from_this<State> {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool draining = false;

  // One worker job at a time drains the queue; a job posted meanwhile joins that drain.
  void drain() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
          draining = false;
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
};

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {}

void SerialExecutor::post(std::function<void()> job) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    if (state_->draining) return;
    state_->draining = true;
  }
  current_env()->schedule([state = state_] { state->drain(); });
}

std::size_t worker_pool_size() {
  static const std::size_t size = std::min<std::size_t>(32, std::max(1u, std::thread::hardware_concurrency()) + 4);
  return size;
}

}  // namespace zelk
