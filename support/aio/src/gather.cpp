/*
 * Runs a list of child tasks concurrently on the calling coroutine's executor and suspends the
 * caller until they finish. Each child gets its own cancellation signal. A shared State records
 * which children finished, their errors and how many remain, and it outlives the caller's frame
 * through the completion handlers. In first_failure mode the caller is resumed with the first
 * error; otherwise it waits for the last child. Cancelling the caller emits cancellation to every
 * child not yet finished.
 */
#include <zelk/aio/gather.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio::detail {

namespace asio = boost::asio;

Task<std::vector<std::exception_ptr>> gather_children(std::vector<Task<void>> children, GatherMode mode) {
  // An empty list returns at once with no errors and never suspends.
  if (children.empty()) co_return std::vector<std::exception_ptr>{};
  struct State {
    explicit State(std::size_t n) : signals(n), finished(n, false), errors(n) {
      for (auto& signal : signals) signal = std::make_unique<asio::cancellation_signal>();
    }
    std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
    std::vector<bool> finished;
    std::vector<std::exception_ptr> errors;
    std::size_t remaining = 0;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(children.size());
  state->remaining = children.size();
  // The waiter is held by the children only, never by the state: see wait_for_seconds.
  co_await suspend([&](const SuspensionPtr& waiter) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      asio::co_spawn(executor, std::move(children[i]),
                     asio::bind_cancellation_slot(state->signals[i]->slot(), [state, waiter, i, mode](std::exception_ptr error) {
                       error = translate_cancellation(std::move(error));
                       state->finished[i] = true;
                       state->errors[i] = error;
                       --state->remaining;
                       // Resume claims the waiter only once, so after an early failure resume,
                       // later failures and the final count reaching zero do nothing.
                       if (error && mode == GatherMode::first_failure) resume(waiter, error);
                       if (state->remaining == 0) resume(waiter);
                     }));
    }
    set_cancel_hook(waiter, [state] {
      for (std::size_t i = 0; i < state->signals.size(); ++i) {
        if (!state->finished[i]) state->signals[i]->emit(asio::cancellation_type::all);
      }
    });
  });
  co_return std::move(state->errors);
}

}  // namespace zelk::aio::detail
