#include "aio/detail/suspension.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "aio/errors.hpp"

namespace zelk::aio::detail {

namespace asio = boost::asio;

class Suspension {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

  Suspension(Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // The caller won the race (resolved_ was false): hand the outcome to the coroutine. The handler
  // resumes the coroutine inline, so it is posted rather than called here.
  void complete(std::exception_ptr error) {
    asio::post(executor_, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
  }

  bool claim() { return !resolved_.exchange(true); }

  void cancel() {
    if (!claim()) return;
    if (cancel_hook_) cancel_hook_();
    complete(std::make_exception_ptr(CancelledError()));
  }

  std::function<void()> cancel_hook_;
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  std::atomic<bool> resolved_{false};
  Handler handler_;
  asio::any_io_executor executor_;
};

Task<void> suspend(std::function<void(const SuspensionPtr&)> start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto suspension = std::make_shared<Suspension>(Suspension::Handler(std::move(handler)), executor);
        if (slot.is_connected()) {
          // Weak: the slot lives in the coroutine, which the suspension's handler owns.
          slot.assign([weak = std::weak_ptr<Suspension>(suspension)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto alive = weak.lock()) alive->cancel();
          });
        }
        try {
          start(suspension);
        } catch (...) {
          resume(suspension, std::current_exception());
        }
      },
      asio::use_awaitable);
}

bool resume(const SuspensionPtr& suspension, std::exception_ptr error) {
  if (!suspension->claim()) return false;
  suspension->complete(std::move(error));
  return true;
}

void set_cancel_hook(const SuspensionPtr& suspension, std::function<void()> hook) {
  suspension->cancel_hook_ = std::move(hook);
}

asio::any_io_executor executor_of(const SuspensionPtr& suspension) { return suspension->executor(); }

}  // namespace zelk::aio::detail
