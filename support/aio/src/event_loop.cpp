#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_loop.hpp>

#include "loop_gate.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace zelk::aio {

namespace asio = boost::asio;

namespace {

thread_local EventLoop* t_running_loop = nullptr;

// Never destroyed: a loop owned by a detached worker thread (the background runner's) can be
// destroyed after static destructors ran at process exit, and must still find its registry.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<const asio::execution_context*, EventLoop*>& registry() {
  static auto* loops = new std::map<const asio::execution_context*, EventLoop*>;
  return *loops;
}

// The loop of the executor's io_context, or null. Call with registry_mutex() held: the loop
// leaves the registry before it goes away.
EventLoop* registered_loop(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  auto it = registry().find(&asio::query(executor, asio::execution::context));
  return it == registry().end() ? nullptr : it->second;
}

// The loop of an io_context that a host runs itself (co_spawn on its own io_context): made on
// first use, it lives as long as the io_context and goes first when the io_context is destroyed,
// while the io_context can still take the unwinding of the coroutines it destroys.
class AdoptedLoop final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit AdoptedLoop(asio::io_context& context)
      : asio::execution_context::service(context), loop_(std::make_unique<EventLoop>(context)) {}
  EventLoop* loop() const { return loop_.get(); }

 private:
  void shutdown() override { loop_.reset(); }
  std::unique_ptr<EventLoop> loop_;
};

asio::execution_context::id AdoptedLoop::id;

}  // namespace

EventLoop* loop_for(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  {
    std::lock_guard lock(registry_mutex());
    if (EventLoop* loop = registered_loop(executor)) return loop;
  }
  asio::io_context* context = nullptr;
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) {
    context = &plain->context();
  } else if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    context = &strand->get_inner_executor().context();
  }
  if (context == nullptr) return nullptr;
  return asio::use_service<AdoptedLoop>(*context).loop();
}

Task<EventLoop*> running_loop() { co_return loop_for(co_await asio::this_coro::executor); }

namespace detail {

std::shared_ptr<LoopGate> gate_of(const asio::any_io_executor& executor) {
  if (loop_for(executor) == nullptr) return nullptr;  // adopts a host's io_context
  std::lock_guard lock(registry_mutex());
  EventLoop* loop = registered_loop(executor);
  return loop == nullptr ? nullptr : loop->gate_;
}

RemoteResume::RemoteResume(const SuspensionPtr& waiter) : key_(waiter.get()) {
  auto executor = executor_of(waiter);
  asio::any_io_executor tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  gate_ = gate_of(executor);
  if (gate_) {
    std::lock_guard lock(gate_->mutex);
    gate_->parked.emplace(key_, LoopGate::Parked{waiter, std::move(tracked)});
  } else {
    waiter_ = waiter;
    tracked_ = std::move(tracked);
  }
}

void RemoteResume::operator()(std::exception_ptr error) {
  if (!gate_) {
    resume(std::exchange(waiter_, nullptr), std::move(error));
    tracked_ = asio::any_io_executor();
    return;
  }
  // Held until the parked entry is gone: releasing its tracked work touches the io_context, which
  // is alive while the gate is open and held.
  std::lock_guard lock(gate_->mutex);
  if (!gate_->open) return;
  auto it = gate_->parked.find(key_);
  if (it == gate_->parked.end()) return;
  LoopGate::Parked parked = std::move(it->second);
  gate_->parked.erase(it);
  resume(parked.waiter, std::move(error));
}

}  // namespace detail

// ---- tasks -------------------------------------------------------------------------------------

namespace detail {

TaskCore::TaskCore(std::string name, asio::any_io_executor executor, std::shared_ptr<LoopGate> gate)
    : name_(std::move(name)),
      executor_(std::move(executor)),
      gate_(std::move(gate)),
      signal_(std::make_unique<asio::cancellation_signal>()) {}

TaskCore::~TaskCore() = default;

bool TaskCore::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool TaskCore::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool TaskCore::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

std::exception_ptr TaskCore::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool TaskCore::cancel() {
  // Once the loop is gone nothing can deliver a cancellation, even to a coroutine that lives on
  // elsewhere (waiting on an object or an io_context the loop did not own).
  std::lock_guard gate_lock(gate_->mutex);
  if (!gate_->open) return false;
  {
    std::lock_guard lock(mutex_);
    if (done_ || abandoned_) return false;
    cancel_requested_ = true;
  }
  // The signal belongs to the loop thread: emit it there.
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->done()) self->signal_->emit(asio::cancellation_type::all);
  });
  return true;
}

void TaskCore::finish(std::exception_ptr error) {
  std::vector<SuspensionPtr> waiters;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    error_ = translate_cancellation(std::move(error));
    cancelled_ = is_cancellation(error_);
    waiters.swap(waiters_);
  }
  for (const auto& waiter : waiters) resume(waiter);
}

void TaskCore::abandon() {
  std::vector<SuspensionPtr> waiters;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    abandoned_ = true;
    waiters.swap(waiters_);
  }
}

Task<void> TaskCore::wait(std::shared_ptr<TaskCore> core, bool leave_running) {
  if (core->done()) co_return;
  co_await suspend([core, leave_running](const SuspensionPtr& waiter) {
    {
      std::lock_guard lock(core->mutex_);
      if (!core->done_) {
        core->waiters_.push_back(waiter);
        set_cancel_hook(waiter, [core, raw = waiter.get(), leave_running] {
          {
            std::lock_guard lock(core->mutex_);
            auto& list = core->waiters_;
            list.erase(std::remove_if(list.begin(), list.end(), [raw](const auto& w) { return w.get() == raw; }),
                       list.end());
          }
          if (!leave_running) core->cancel();
        });
        return;
      }
    }
    resume(waiter);
  });
}

}  // namespace detail

// ---- the loop ----------------------------------------------------------------------------------

namespace {

// The completion handler of a spawned task. When the io_context destroys the task unfinished, the
// handler is destroyed uncalled and abandons the task.
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  TaskCompletion(TaskCompletion&& other) noexcept : core_(std::move(other.core_)) {}
  TaskCompletion(const TaskCompletion&) = delete;
  TaskCompletion& operator=(const TaskCompletion&) = delete;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (core_) core_->abandon();
  }
  void operator()(std::exception_ptr error) {
    std::exchange(core_, nullptr)->finish(std::move(error));
  }

 private:
  std::shared_ptr<detail::TaskCore> core_;
};

// Marks the loop as running on this thread for the duration of one run call.
class RunScope {
 public:
  RunScope(std::atomic<bool>& running, EventLoop* loop) : running_(running), previous_(t_running_loop) {
    running_ = true;
    t_running_loop = loop;
  }
  ~RunScope() {
    t_running_loop = previous_;
    running_ = false;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  std::atomic<bool>& running_;
  EventLoop* previous_;
};

}  // namespace

EventLoop::EventLoop()
    : owned_context_(std::make_unique<asio::io_context>(1)),
      context_(owned_context_.get()),
      gate_(std::make_shared<detail::LoopGate>()) {
  std::lock_guard lock(registry_mutex());
  registry()[context_] = this;
}

EventLoop::EventLoop(asio::io_context& adopt) : context_(&adopt), gate_(std::make_shared<detail::LoopGate>()) {
  std::lock_guard lock(registry_mutex());
  auto [it, inserted] = registry().emplace(context_, this);
  if (!inserted) throw zelk::ValueError("io_context already belongs to an event loop");
}

EventLoop::~EventLoop() {
  closed_ = true;
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(context_);
  }
  // Coroutines still suspended, wherever they wait: destroy them here, through the io_context
  // that is still alive, and turn their later resumes into no-ops.
  detail::close_gate(*gate_);
  // What the attributes and the close function hold may be bound to the io_context: release it
  // before the io_context goes.
  attributes_.clear();
  close_function_ = nullptr;
  owned_context_.reset();
}

asio::any_io_executor EventLoop::executor() const { return context_->get_executor(); }

std::string EventLoop::next_task_name() {
  static std::atomic<unsigned long long> counter{0};
  return "Task-" + std::to_string(++counter);
}

void EventLoop::check_open() const {
  if (closed_) throw zelk::RuntimeError("Event loop is closed");
}

void EventLoop::check_can_run() const {
  check_open();
  if (running_) throw zelk::RuntimeError("This event loop is already running");
  if (t_running_loop != nullptr) throw zelk::RuntimeError("Cannot run the event loop while another loop is running");
}

void EventLoop::spawn(Task<void> wrapper, std::shared_ptr<detail::TaskCore> core) {
  check_open();
  // Posted, not spawned here: co_spawn would run the task up to its first suspension at once when
  // called on the loop thread, before the caller goes on. Dropped unrun, the completion abandons
  // the task.
  asio::post(*context_, [executor = executor(), wrapper = std::move(wrapper), core,
                         completion = TaskCompletion(core)]() mutable {
    asio::co_spawn(executor, std::move(wrapper),
                   asio::bind_cancellation_slot(core->signal().slot(), std::move(completion)));
  });
}

void EventLoop::run_until_done(const detail::TaskCore& core) {
  check_can_run();
  RunScope scope(running_, this);
  auto work = asio::make_work_guard(*context_);
  context_->restart();
  while (!core.done()) {
    if (stopping_.exchange(false)) throw zelk::RuntimeError("Event loop stopped before Future completed.");
    if (context_->run_one() == 0) context_->restart();
  }
}

void EventLoop::run_forever() {
  check_can_run();
  RunScope scope(running_, this);
  auto work = asio::make_work_guard(*context_);
  context_->restart();
  while (!stopping_.exchange(false)) {
    if (context_->run_one() == 0) context_->restart();
  }
}

void EventLoop::stop() {
  stopping_ = true;
  asio::post(*context_, [] {});  // wakes a run blocked in wait
}

void EventLoop::call_soon_threadsafe(std::function<void()> fn) {
  check_open();
  asio::post(*context_, std::move(fn));
}

void EventLoop::close() {
  // A copy: the close function may replace itself while it runs.
  CloseFunction fn = close_function();
  fn();
}

EventLoop::CloseFunction EventLoop::close_function() {
  if (close_function_) return close_function_;
  return [this] { base_close(); };
}

void EventLoop::base_close() {
  if (running_) throw zelk::RuntimeError("Cannot close a running event loop");
  closed_ = true;
}

void EventLoop::set_close_function(CloseFunction fn) { close_function_ = std::move(fn); }

std::any* EventLoop::attribute(std::string_view name) {
  auto it = attributes_.find(name);
  return it == attributes_.end() ? nullptr : &it->second;
}

void EventLoop::set_attribute(std::string name, std::any value) { attributes_[std::move(name)] = std::move(value); }

namespace {

EventLoop* loop_on_this_thread() noexcept {
  if (t_running_loop != nullptr) return t_running_loop;
  // An io_context run by its host: known once one of its coroutines has reached the runtime.
  std::lock_guard lock(registry_mutex());
  for (const auto& [context, loop] : registry()) {
    if (loop->context().get_executor().running_in_this_thread()) return loop;
  }
  return nullptr;
}

}  // namespace

EventLoop& current_loop() {
  if (EventLoop* loop = loop_on_this_thread()) return *loop;
  throw zelk::RuntimeError("no running event loop");
}

bool loop_runs_on_this_thread() noexcept { return loop_on_this_thread() != nullptr; }

EventLoop* loop_of(const asio::any_io_executor& executor) {
  std::lock_guard lock(registry_mutex());
  return registered_loop(executor);
}

}  // namespace zelk::aio
