#include <zelk/aio/event_loop.hpp>
#include "loop_gate.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>


namespace zelk::aio::detail {

namespace asio = boost::asio;

class Suspension {
 public:
  using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

  Suspension(Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)), gate_(gate_of(executor_)) {
    if (gate_) {
      std::lock_guard lock(gate_->mutex);
      gate_->suspended.insert(this);
    }
  }

  // Dropped unresolved, the coroutine is destroyed, which posts its unwinding to its io_context:
  // done under the gate, so only while that io_context is alive.
  ~Suspension() {
    if (!gate_) return;
    std::function<void()> hook;
    std::lock_guard lock(gate_->mutex);
    gate_->suspended.erase(this);
    if (gate_->open) handler_ = nullptr;
    hook = std::move(cancel_hook_);
  }

  Suspension(const Suspension&) = delete;
  Suspension& operator=(const Suspension&) = delete;

  // Claim and hand-over are one step under the gate: a suspension closed with its loop is never
  // claimed, so a lock or a task result offered to it goes to someone else.
  bool resume(std::exception_ptr error) {
    std::unique_lock<std::recursive_mutex> lock;
    if (gate_) lock = std::unique_lock(gate_->mutex);
    if (!claim()) return false;
    complete(std::move(error));
    return true;
  }

  // On the coroutine's loop, so the gate is open.
  void cancel() {
    if (!claim()) return;
    if (cancel_hook_) cancel_hook_();
    std::unique_lock<std::recursive_mutex> lock;
    if (gate_) lock = std::unique_lock(gate_->mutex);
    complete(std::make_exception_ptr(CancelledError()));
  }

  // Under the gate's mutex, as the gate closes: what it answers is destroyed before the io_context.
  void close(std::vector<Handler>& handlers, std::vector<std::function<void()>>& hooks) {
    resolved_ = true;
    if (handler_) handlers.push_back(std::move(handler_));
    if (cancel_hook_) hooks.push_back(std::move(cancel_hook_));
  }

  std::function<void()> cancel_hook_;
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  bool claim() { return !resolved_.exchange(true); }

  // The caller won the race. The handler resumes the coroutine inline, so it is posted rather than
  // called here.
  void complete(std::exception_ptr error) {
    asio::post(executor_, [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
  }

  std::atomic<bool> resolved_{false};
  Handler handler_;
  asio::any_io_executor executor_;
  std::shared_ptr<LoopGate> gate_;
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

bool resume(const SuspensionPtr& suspension, std::exception_ptr error) { return suspension->resume(std::move(error)); }

void set_cancel_hook(const SuspensionPtr& suspension, std::function<void()> hook) {
  suspension->cancel_hook_ = std::move(hook);
}

asio::any_io_executor executor_of(const SuspensionPtr& suspension) { return suspension->executor(); }

void close_gate(LoopGate& gate) {
  std::vector<Suspension::Handler> handlers;
  std::vector<std::function<void()>> hooks;
  std::map<Suspension*, LoopGate::Parked> parked;
  {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
    for (Suspension* suspension : gate.suspended) suspension->close(handlers, hooks);
    parked.swap(gate.parked);
  }
  // Destroyed here, outside the gate: hooks and coroutines may hold suspensions of this loop.
}

}  // namespace zelk::aio::detail
