#pragma once
// A mutex that hands itself over in the order of arrival (a ticket lock). The engine's history
// connection is shared by the engine's writes and the long retention pass, which takes it once
// per batch: with an ordinary mutex the pass takes it back at once after each batch while a
// write that waited all along stays asleep. Here a thread that waits when the holder unlocks goes
// before the holder's next lock(). Usable with std::lock_guard and std::unique_lock.
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <mutex>

namespace zelk::mem0 {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Threads queued inside lock() behind the one whose turn it is.
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // handed to the next arrival
  std::uint64_t serving_ = 0;      // the ticket that holds, or may take, the mutex
};

}  // namespace zelk::mem0
