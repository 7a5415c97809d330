/*
 * Implements an asynchronous mutex: locked_, guarded by an internal std mutex, records ownership,
 * and coroutines that find it held queue their suspensions in waiters_. unlock hands the lock
 * straight to the first waiter that can still be resumed and leaves locked_ true, so no other
 * caller can grab it between owners. A cancelled waiter removes itself through its cancel hook.
 */
#include <zelk/aio/mutex.hpp>

#include <zelk/errors.hpp>

namespace zelk::aio {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

Task<void> AsyncMutex::lock() {
  if (try_lock()) co_return;
  co_await detail::suspend([this](const detail::SuspensionPtr& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (locked_) {
        waiters_.push_back(waiter);
        // The hook compares raw pointers because the list holds shared pointers to the
        // suspensions.
        detail::set_cancel_hook(waiter, [this, raw = waiter.get()] {
          std::lock_guard lock(mutex_);
          waiters_.remove_if([raw](const detail::SuspensionPtr& w) { return w.get() == raw; });
        });
        return;
      }
      locked_ = true;
    }
    // Freed meanwhile and taken by this waiter; should it lose to a cancellation, give it back.
    if (!detail::resume(waiter)) unlock();
  });
}

Task<AsyncMutex::Guard> AsyncMutex::scoped_lock() {
  co_await lock();
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (!locked_) throw zelk::RuntimeError("Lock is not acquired.");
  // A waiter already claimed by a cancellation makes resume fail; it is dropped and the next is
  // tried, and with none left the lock is released.
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (detail::resume(waiter)) return;  // the lock passes to it, still held
  }
  locked_ = false;
}

}  // namespace zelk::aio
