#pragma once
// The process-wide background event loop on which synchronous engine code runs the
// asynchronous work of model invokers: one daemon thread "zelk-memory-mem0-runtime-loop",
// started by the first submission, owning one event loop for its whole life, serving a
// first-in first-out queue one awaitable at a time. Resources that bind themselves to a loop
// (an invoker's HTTP connections) are therefore made once and reused by every later call.
//
//   zelk::Value out = run_awaitable_sync(invoker_task);   // blocks until the task has run
//
// A caller blocks until its awaitable has finished and gets its value, or its error rethrown
// as the very same object. The runner's own failures are zelk::RuntimeError:
// "Failed to start persistent Mem0 runtime event loop" (with the cause nested),
// "Persistent Mem0 runtime worker queue is unavailable" (a shutdown detached the worker the
// caller was waiting for), "Persistent Mem0 runtime worker stopped before returning a result"
// (the worker ended before answering), and "Persistent Mem0 runtime loop cannot run a
// submission from its own thread" (a submission made by code the worker is running, which
// could never be served).
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <zelk/aio/event_loop.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace aio = zelk::aio;

// How long a waiting caller sleeps before it checks that its worker is still alive.
inline constexpr double RESULT_QUEUE_POLL_TIMEOUT_SEC = 1.0;

namespace detail {

struct RunnerOptions {
  // Makes the worker's event loop; an error here ends the worker before it serves anything.
  std::function<std::unique_ptr<aio::EventLoop>()> make_loop;
  // How long shutdown waits for the worker to end.
  double shutdown_wait_seconds = 1.0;
  // Called after each submission has been queued (test observation).
  std::function<void()> after_submit;
};

// The runner behind the public functions; tests make their own.
class PersistentBackgroundLoopRunner {
 public:
  explicit PersistentBackgroundLoopRunner(RunnerOptions options = {});
  // Shuts the worker down (it ends on its own; the destructor does not wait longer).
  ~PersistentBackgroundLoopRunner();
  PersistentBackgroundLoopRunner(const PersistentBackgroundLoopRunner&) = delete;
  PersistentBackgroundLoopRunner& operator=(const PersistentBackgroundLoopRunner&) = delete;

  // Runs `task` on the worker's loop and blocks until it has finished. Any number of threads
  // may call it at once. An empty task raises zelk::ValueError.
  void run(aio::Task<void> task);

  template <class T>
  T run(aio::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      run(aio::Task<void>(std::move(task)));
    } else {
      auto slot = std::make_shared<std::optional<T>>();
      if (!task.valid()) run(aio::Task<void>());  // refused as empty
      run(store(std::move(task), slot));
      return std::move(**slot);
    }
  }

  // Detaches the worker and asks it to stop after the submissions queued so far; waits a
  // short while for it to end. Callers still waiting for that worker to start fail with
  // "Persistent Mem0 runtime worker queue is unavailable". Nothing happens without a worker.
  void shutdown();

  // Whether a worker is attached and alive.
  bool has_worker() const;

  struct Generation;
  struct Core;

 private:
  template <class T>
  static aio::Task<void> store(aio::Task<T> task, std::shared_ptr<std::optional<T>> slot) {
    slot->emplace(co_await std::move(task));
  }

  std::shared_ptr<Generation> ensure_worker();

  // Shared with the worker threads, which may outlive the runner object.
  std::shared_ptr<Core> core_;
};

// The one runner of the process, made on first use without a thread; its shutdown runs at
// process exit.
PersistentBackgroundLoopRunner& persistent_background_loop_runner();

}  // namespace detail

// Runs `awaitable` on the background loop and blocks the calling thread until it has finished.
template <class T>
T run_awaitable_on_background_loop(aio::Task<T> awaitable) {
  return detail::persistent_background_loop_runner().run(std::move(awaitable));
}

// The synchronous bridge that the engine's adapters call: the same as above.
template <class T>
T run_awaitable_sync(aio::Task<T> awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

// An older name of the same operation; it makes no thread of its own.
template <class T>
T run_awaitable_in_new_thread(aio::Task<T> awaitable) {
  return run_awaitable_on_background_loop(std::move(awaitable));
}

}  // namespace zelk_memory::clients::mem0::sdk
