#pragma once
// Suspension for a time, and an operation bounded by a time.
#include <optional>
#include <type_traits>

#include <zelk/aio/detail/store.hpp>
#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

// Suspends for `seconds`; zero or less is one turn of the loop (other ready work runs first).
// ValueError for NaN. Cancellation raises CancelledError.
Task<void> sleep(double seconds);

namespace detail {
Task<void> wait_for_seconds(Task<void> task, double seconds);
}

// Runs `task` for at most `seconds` (none: no limit). When the time runs out the task is
// cancelled and awaited to its end; then TimeoutError, unless the task still ended with a value
// (that value is answered) or with another error (that error propagates). Cancelling the caller
// cancels the task.
template <class T>
Task<T> wait_for(Task<T> task, std::optional<double> seconds) {
  if (!seconds) co_return co_await std::move(task);
  auto out = std::make_shared<std::optional<detail::value_or_monostate_t<T>>>();
  co_await detail::wait_for_seconds(detail::store_into(std::move(task), out), *seconds);
  if constexpr (!std::is_void_v<T>) co_return std::move(**out);
}

}  // namespace zelk::aio
