#pragma once
// The process-wide clock. Everything that reads "the current time" reads it here, so tests can
// install a ManualClock and step it instead of sleeping.
#include <chrono>
#include <memory>
#include <mutex>

namespace zelk::aio {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;        // wall-clock time
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;  // for intervals
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told; both readings advance together. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
  void set(std::chrono::system_clock::time_point wall);  // moves the wall clock only
  void advance(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

// The installed clock (a SystemClock unless replaced).
std::shared_ptr<Clock> clock();
// Installs `clock` for the whole process; nullptr reinstalls the system clock.
void set_clock(std::shared_ptr<Clock> clock);

std::chrono::system_clock::time_point now();
std::chrono::steady_clock::time_point monotonic();

// Installs a clock for its lifetime and puts the previous one back.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<Clock> clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::shared_ptr<Clock> previous_;
};

}  // namespace zelk::aio
