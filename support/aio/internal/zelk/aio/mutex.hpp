#pragma once
// A lock that a coroutine holds across co_await. Waiters queue in arrival order; unlock hands the
// lock to the first of them. A waiter that is cancelled leaves the queue. Usable from coroutines
// of several loops; destroy it only after its holders and waiters are gone.
#include <list>
#include <mutex>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

class AsyncMutex {
 public:
  // Owns a held lock and unlocks it when destroyed.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<void> lock();
  // co_await mutex.scoped_lock() answers a guard holding the lock.
  Task<Guard> scoped_lock();
  bool try_lock();
  // RuntimeError "Lock is not acquired." when the lock is not held.
  void unlock();
  bool locked() const;

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::list<detail::SuspensionPtr> waiters_;
};

}  // namespace zelk::aio
