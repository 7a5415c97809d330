#include <zelk/aio/sleep.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cmath>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>

namespace zelk::aio {

namespace asio = boost::asio;

namespace {

// Beyond this a deadline would overflow the clock's range; such a wait never ends in practice.
constexpr double kForeverSeconds = 1e9;

void check_seconds(double seconds, const char* what) {
  if (std::isnan(seconds)) throw zelk::ValueError(std::string(what) + " must not be NaN");
}

// The timer's firing and the cancellation race to end one sleep: whichever comes first resumes
// (and releases the loop's work), the other does nothing.
class OnceResume {
 public:
  explicit OnceResume(const detail::SuspensionPtr& waiter) : resume_(waiter) {}
  void operator()() {
    if (!used_.exchange(true)) resume_();
  }

 private:
  std::atomic<bool> used_{false};
  detail::RemoteResume resume_;
};

}  // namespace

Task<void> sleep(double seconds) {
  check_seconds(seconds, "sleep length");
  auto executor = co_await asio::this_coro::executor;
  if (!(seconds > 0)) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  // Timers of the installed environment, so that a manual clock wakes this sleep.
  std::shared_ptr<zelk::Env> env = zelk::current_env();
  zelk::Env::SteadyTime deadline =
      seconds >= kForeverSeconds
          ? zelk::Env::SteadyTime::max()
          : env->monotonic() + std::chrono::duration_cast<zelk::Env::SteadyTime::duration>(
                                   std::chrono::duration<double>(seconds));
  co_await detail::suspend([&](const detail::SuspensionPtr& waiter) {
    auto once = std::make_shared<OnceResume>(waiter);
    zelk::Env::TimerId id = env->call_at(deadline, [once] { (*once)(); });
    detail::set_cancel_hook(waiter, [env, id, once] {
      env->cancel_timer(id);
      (*once)();
    });
  });
}

namespace detail {

Task<void> wait_for_seconds(Task<void> task, double seconds) {
  check_seconds(seconds, "timeout");
  // Both run on this coroutine's loop: the task, and a sleep that cancels it when the time is up.
  struct State {
    asio::cancellation_signal task_signal;
    asio::cancellation_signal timer_signal;
    bool finished = false;
    bool timer_done = false;
    bool timed_out = false;
    std::exception_ptr error;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>();
  // The waiter is held by the pending operations only, never by the state, so that nothing keeps
  // the awaiting coroutine alive once they are gone.
  co_await suspend([&](const SuspensionPtr& waiter) {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->task_signal.slot(), [state, waiter](std::exception_ptr error) {
                     state->finished = true;
                     state->error = translate_cancellation(std::move(error));
                     if (!state->timer_done) state->timer_signal.emit(asio::cancellation_type::all);
                     resume(waiter);
                   }));
    asio::co_spawn(executor, sleep(seconds),
                   asio::bind_cancellation_slot(state->timer_signal.slot(), [state](std::exception_ptr error) {
                     state->timer_done = true;
                     if (error || state->finished) return;
                     state->timed_out = true;
                     state->task_signal.emit(asio::cancellation_type::all);
                   }));
    set_cancel_hook(waiter, [state] {
      if (!state->timer_done) state->timer_signal.emit(asio::cancellation_type::all);
      if (!state->finished) state->task_signal.emit(asio::cancellation_type::all);
    });
  });
  if (state->timed_out && is_cancellation(state->error)) throw TimeoutError();
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace detail

}  // namespace zelk::aio
