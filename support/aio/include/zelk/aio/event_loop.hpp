#pragma once
// The event loop: one io_context run by one thread at a time, with the behaviour of a Python
// event loop that the library relies on (run_until_complete, tasks, thread-safe callbacks,
// close semantics), plus the two extension points that loop-close clean-ups use: a per-loop
// attribute map and a replaceable close operation.
#include <any>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <zelk/errors.hpp>

// The compilers this library works with, checked here because every public header stands on
// the coroutine runtime: GCC before 13 miscompiles coroutines (temporaries inside
// co_await expressions are destroyed twice), so code built with it crashes at run time or does
// not compile. The build and the installed CMake package refuse them with the same words
// (cmake/zelk_memoryCompiler.cmake).
#if defined(__clang__)
#if __clang_major__ < 14 && !defined(__apple_build_version__)
#error "zelk_memory needs clang++ 14 or newer, or GCC 13 or newer"
#endif
#elif defined(__GNUC__)
#if __GNUC__ < 13
#error "zelk_memory needs GCC 13 or newer, or clang++ 14 or newer: GCC before 13 miscompiles coroutines (temporaries inside co_await expressions are destroyed twice)"
#endif
#endif

// The one primitive the runtime's own awaitables are built on: suspend the awaiting coroutine
// until someone resumes it. Resumption always happens on the coroutine's own executor, from
// whichever thread calls resume(). If the coroutine is cancelled first, its cancel hook runs
// (on the coroutine's executor) and it resumes with CancelledError.

// The asynchronous operation type of the whole library: a lazily started coroutine that runs on
// the executor of whoever awaits it (an EventLoop's io_context).

namespace zelk::aio {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zelk::aio

namespace zelk::aio::detail {

class Suspension;
using SuspensionPtr = std::shared_ptr<Suspension>;

// `start` runs during the co_await, on the coroutine's thread, and arranges a later resume().
// Whoever keeps the suspension keeps the coroutine: dropping the last reference unresolved
// destroys the suspended coroutine without resuming it. When the coroutine's loop is destroyed
// first, the loop destroys the coroutine, and the suspension stays behind as an empty shell.
Task<void> suspend(std::function<void(const SuspensionPtr&)> start);

// Thread-safe; the first of resume() and cancellation wins. Answers whether this call won (never
// for a suspension whose loop is gone).
bool resume(const SuspensionPtr& suspension, std::exception_ptr error = nullptr);

// Runs (at most once, on the coroutine's executor) when the awaiting coroutine is cancelled
// before it was resumed. Set it inside `start`.
void set_cancel_hook(const SuspensionPtr& suspension, std::function<void()> hook);

// The executor of the suspended coroutine.
boost::asio::any_io_executor executor_of(const SuspensionPtr& suspension);

}  // namespace zelk::aio::detail
// Cancellation and time-out of asynchronous operations.
//
// CancelledError stands outside zelk::Error on purpose: handlers of ordinary errors
// (catch (const zelk::Error&)) must never swallow a cancellation. Asio itself reports a
// cancellation as boost::system::system_error(operation_aborted), and a cancelled coroutine
// receives that error from every later co_await until it resets its cancellation state; the
// runtime's own operations and boundaries (task handles, run_until_complete, gather, wait_for)
// turn it into CancelledError. Code that must tell a cancellation from other std::exception
// uses is_cancellation().

namespace zelk::aio {

class CancelledError : public std::exception {
 public:
  CancelledError() = default;
  explicit CancelledError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  std::string_view kind() const noexcept { return "CancelledError"; }

 private:
  std::string message_;
};

// Raised by wait_for when the time runs out (the awaited operation is cancelled first).
class TimeoutError : public zelk::TimeoutError {
 public:
  TimeoutError() : zelk::TimeoutError("") {}
  explicit TimeoutError(std::string message) : zelk::TimeoutError(std::move(message)) {}
};

// True for CancelledError and for Asio's operation_aborted.
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Turns Asio's operation_aborted into CancelledError; any other error is returned unchanged.
std::exception_ptr translate_cancellation(std::exception_ptr error);

// Clean-up code of a cancelled coroutine that must still await something clears the
// cancellation first, else that co_await throws at once (co_await is not allowed inside a
// handler, so keep the error and await after it):
//   std::exception_ptr failure;
//   try { co_await work(); } catch (...) { failure = std::current_exception(); }
//   if (failure) {
//     co_await zelk::aio::reset_cancellation_state();
//     co_await release();
//     std::rethrow_exception(failure);
//   }
inline auto reset_cancellation_state() noexcept { return boost::asio::this_coro::reset_cancellation_state(); }

}  // namespace zelk::aio

namespace boost::asio {
class io_context;
class cancellation_signal;
}  // namespace boost::asio

namespace zelk::aio {

class EventLoop;

namespace detail {

struct LoopGate;
std::shared_ptr<LoopGate> gate_of(const boost::asio::any_io_executor& executor);

// The shared, type-independent state of one task. The task's coroutine and every handle own it.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(std::string name, boost::asio::any_io_executor executor, std::shared_ptr<LoopGate> gate);
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  const std::string& name() const { return name_; }
  bool done() const;
  bool cancelled() const;
  bool cancel();                      // any thread; false once the loop is gone
  bool cancel_requested() const;
  std::exception_ptr error() const;   // null while pending or after success
  void finish(std::exception_ptr error);  // on the loop, once
  // The task's coroutine was destroyed unfinished (its loop went away): release the waiters, whose
  // coroutines hold this state and would otherwise keep each other alive.
  void abandon();
  boost::asio::cancellation_signal& signal() { return *signal_; }

  // Suspends until the task is done; cancelling the waiter cancels the task too, unless
  // `leave_running` (then only the wait ends).
  static Task<void> wait(std::shared_ptr<TaskCore> core, bool leave_running = false);

 private:
  std::string name_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<LoopGate> gate_;
  std::unique_ptr<boost::asio::cancellation_signal> signal_;
  mutable std::mutex mutex_;
  bool done_ = false;
  bool cancelled_ = false;
  bool cancel_requested_ = false;
  bool abandoned_ = false;
  std::exception_ptr error_;
  std::vector<SuspensionPtr> waiters_;
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // written on the loop before finish()
};

template <>
struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
};

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  // A task cancelled before it started never runs its body.
  if (state->cancel_requested()) throw CancelledError();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

}  // namespace detail

// A running task's handle (Python's Task). Copies share the task; dropping every handle does not
// stop the task.
template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  const std::string& name() const { return state_->name(); }
  bool done() const { return state_->done(); }
  bool cancelled() const { return state_->cancelled(); }
  // Thread-safe. Answers false when the task is done already or its loop is gone; otherwise the
  // task receives the cancellation at its current or next suspension.
  bool cancel() { return state_->cancel(); }

  // The outcome of a done task: its value, or its error rethrown (CancelledError when cancelled).
  // Raises RuntimeError "Result is not set." while the task is pending.
  decltype(auto) result() const {
    check_done();
    if (auto error = state_->error()) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*state_->value);
  }
  // The error of a done task, null after success.
  std::exception_ptr exception() const {
    check_done();
    return state_->error();
  }

  // Awaits the task (a copy of its value). Cancelling the awaiting coroutine cancels the task.
  Task<T> join() const { return join_state(state_); }
  // Awaits the end of the task without taking its outcome (read it with result() or exception()).
  // Cancelling the awaiting coroutine ends the wait only: the task runs on, and may be waited for
  // again (Python's asyncio.wait).
  Task<void> wait() const { return detail::TaskCore::wait(state_, true); }

 private:
  void check_done() const {
    if (!state_->done()) throw zelk::RuntimeError("Result is not set.");
  }
  static Task<T> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    co_await detail::TaskCore::wait(state);
    if (auto error = state->error()) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

class EventLoop {
 public:
  using CloseFunction = std::function<void()>;

  EventLoop();                                        // owns a new io_context
  explicit EventLoop(boost::asio::io_context& adopt);  // runs an io_context owned elsewhere
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Closes the loop (its own close only: installed close functions and their clean-ups are not
  // run from a destructor; call close() for that). Tasks still pending are destroyed with an
  // owned io_context.
  ~EventLoop();

  boost::asio::io_context& context() noexcept { return *context_; }
  boost::asio::any_io_executor executor() const;

  // Runs the loop on the calling thread until `task` is done; answers its value or rethrows its
  // error. Other tasks run meanwhile; those still pending when it ends stay pending.
  // RuntimeError when the loop is closed, already running, or another loop runs on this thread.
  template <class T>
  T run_until_complete(Task<T> task) {
    check_can_run();
    auto state = std::make_shared<detail::TaskState<T>>(next_task_name(), executor(), gate_);
    spawn(detail::store_result(std::move(task), state), state);
    run_until_done(*state);
    if (auto error = state->error()) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

  // Runs until stop() is called (from a task, a callback or another thread).
  void run_forever();
  void stop();  // thread-safe

  // Schedules `task` on this loop; it starts on a later turn of the loop, so a caller on the loop
  // runs on to its next suspension first. RuntimeError when closed.
  template <class T>
  TaskHandle<T> create_task(Task<T> task, std::string name = {}) {
    auto state = std::make_shared<detail::TaskState<T>>(name.empty() ? next_task_name() : std::move(name),
                                                       executor(), gate_);
    spawn(detail::store_result(std::move(task), state), state);
    return TaskHandle<T>(std::move(state));
  }

  // Thread-safe: `fn` runs on the loop thread during a later turn. An exception leaving `fn`
  // leaves the run call that was running it. RuntimeError when closed.
  void call_soon_threadsafe(std::function<void()> fn);

  bool is_running() const noexcept { return running_.load(); }
  bool is_closed() const noexcept { return closed_.load(); }

  // Calls the installed close function (by default base_close()).
  void close();
  // The loop's own close: RuntimeError "Cannot close a running event loop" while running; a second
  // call does nothing. Afterwards the loop runs nothing more.
  void base_close();
  // The close function that close() calls. Replacing it changes this loop only; an empty function
  // reinstalls base_close().
  CloseFunction close_function();
  void set_close_function(CloseFunction fn);

  // Named attributes attached to this loop object by the code that uses it. An empty std::any is
  // an attribute holding none. Touch them from the thread that owns the loop.
  std::any* attribute(std::string_view name);
  void set_attribute(std::string name, std::any value);
  template <class T>
  T* attribute_as(std::string_view name) {
    std::any* value = attribute(name);
    return value == nullptr ? nullptr : std::any_cast<T>(value);
  }

 private:
  void spawn(Task<void> wrapper, std::shared_ptr<detail::TaskCore> core);
  void run_until_done(const detail::TaskCore& core);
  std::string next_task_name();
  void check_open() const;
  void check_can_run() const;

  friend std::shared_ptr<detail::LoopGate> detail::gate_of(const boost::asio::any_io_executor& executor);

  std::unique_ptr<boost::asio::io_context> owned_context_;
  boost::asio::io_context* context_;
  std::shared_ptr<detail::LoopGate> gate_;
  std::atomic<bool> running_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  CloseFunction close_function_;
  std::map<std::string, std::any, std::less<>> attributes_;
};

namespace detail {

// Resumes a suspended coroutine from another thread (a worker) without outliving its loop. Made on
// the coroutine's thread; counts as outstanding work of that loop until it resumes. When the loop
// is destroyed first, the loop keeps and destroys the suspended coroutine, and the later resume
// does nothing. (For an executor that belongs to no EventLoop, its io_context must outlive it.)
class RemoteResume {
 public:
  explicit RemoteResume(const SuspensionPtr& waiter);
  void operator()(std::exception_ptr error = nullptr);  // once, from any thread

 private:
  std::shared_ptr<LoopGate> gate_;
  Suspension* key_ = nullptr;
  SuspensionPtr waiter_;                    // without a gate only
  boost::asio::any_io_executor tracked_;    // without a gate only
};

}  // namespace detail

// The loop running on the calling thread (a coroutine runs on its loop's thread): the loop whose
// run call is on this thread, else a loop whose io_context is being run on this thread by its host.
// RuntimeError "no running event loop" when there is none.
EventLoop& current_loop();
// The loop whose io_context `executor` belongs to, or nullptr (never adopts: for executors whose
// io_context may be gone).
EventLoop* loop_of(const boost::asio::any_io_executor& executor);
// The loop of `executor`'s io_context. An io_context that a host runs itself (its own
// io_context::run and co_spawn) gets a loop on first use, owned by the io_context and destroyed
// with it, so every feature of the runtime works there too. Nullptr when the executor is not an
// io_context's executor (or a strand of one).
EventLoop* loop_for(const boost::asio::any_io_executor& executor);
// The loop of the calling coroutine (loop_for its executor); afterwards current_loop() finds it
// on this thread.
Task<EventLoop*> running_loop();

}  // namespace zelk::aio
