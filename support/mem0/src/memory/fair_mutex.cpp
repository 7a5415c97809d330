#include <zelk/mem0/memory/fair_mutex.hpp>

namespace zelk::mem0 {

void FairMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != next_ticket_) return false;  // held, or promised to a waiter
  ++next_ticket_;
  return true;
}

void FairMutex::unlock() {
  std::lock_guard guard(mutex_);
  ++serving_;
  // Under the lock: the next holder may destroy this mutex as soon as it has had its turn.
  // Every waiter wakes and all but the next ticket sleep again; few threads ever wait here.
  turn_.notify_all();
}

std::size_t FairMutex::waiting() const {
  std::lock_guard guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_;  // the holder and those behind it
  return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1);
}

}  // namespace zelk::mem0
