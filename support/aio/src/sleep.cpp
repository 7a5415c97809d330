#include <zelk/aio/sleep.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include <zelk/aio/detail/suspension.hpp>

namespace zelk::aio {

namespace asio = boost::asio;

namespace {

// Beyond this a timer would overflow the clock's range; such a wait never ends in practice.
constexpr double kForeverSeconds = 1e9;

void check_seconds(double seconds, const char* what) {
  if (std::isnan(seconds)) throw zelk::ValueError(std::string(what) + " must not be NaN");
}

void arm(asio::steady_timer& timer, double seconds) {
  if (seconds >= kForeverSeconds) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0))));
  }
}

}  // namespace

Task<void> sleep(double seconds) {
  check_seconds(seconds, "sleep length");
  auto executor = co_await asio::this_coro::executor;
  if (!(seconds > 0)) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer timer(executor);
  arm(timer, seconds);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw CancelledError();
}

namespace detail {

Task<void> wait_for_seconds(Task<void> task, double seconds) {
  check_seconds(seconds, "timeout");
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool finished = false;
    bool timed_out = false;
    std::exception_ptr error;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  arm(state->timer, seconds);
  // The waiter is held by the pending operations only, never by the state, so that nothing keeps
  // the awaiting coroutine alive once they are gone.
  co_await suspend([&](const SuspensionPtr& waiter) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state, waiter](std::exception_ptr error) {
                     state->finished = true;
                     state->error = translate_cancellation(std::move(error));
                     state->timer.cancel();
                     resume(waiter);
                   }));
    state->timer.async_wait([state](boost::system::error_code ec) {
      if (ec || state->finished) return;
      state->timed_out = true;
      state->signal.emit(asio::cancellation_type::all);
    });
    set_cancel_hook(waiter, [state] {
      state->timer.cancel();
      if (!state->finished) state->signal.emit(asio::cancellation_type::all);
    });
  });
  if (state->timed_out && is_cancellation(state->error)) throw TimeoutError();
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

}  // namespace zelk::aio
