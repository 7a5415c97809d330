#pragma once
// The one primitive the runtime's own awaitables are built on: suspend the awaiting coroutine
// until someone resumes it. Resumption always happens on the coroutine's own executor, from
// whichever thread calls resume(). If the coroutine is cancelled first, its cancel hook runs
// (on the coroutine's executor) and it resumes with CancelledError.
#include <exception>
#include <functional>
#include <memory>

#include <zelk/aio/task.hpp>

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
