/*
 * Keeps one process-wide Clock behind its own mutex, a SystemClock until set_clock replaces it.
 * now() and monotonic() read through whichever clock is installed, and ScopedClock installs a
 * clock for its lifetime and then restores the one it found.
 */
#include <zelk/aio/clock.hpp>

namespace zelk::aio {

namespace {

std::mutex& clock_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<Clock>& installed() {
  // A function-local static, so the default clock exists on the first call, before any set_clock.
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : wall_(start), steady_() {}

std::chrono::system_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualClock::set(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

// Both readings move by the same step, so wall and monotonic time stay in step; set() moves only
// the wall reading.
void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
}

std::shared_ptr<Clock> clock() {
  std::lock_guard lock(clock_mutex());
  // Answers a copy of the pointer, so the caller's clock stays alive even if set_clock replaces it
  // meanwhile.
  return installed();
}

void set_clock(std::shared_ptr<Clock> clock) {
  // Null means the system clock again, so the installed pointer is never null.
  if (!clock) clock = std::make_shared<SystemClock>();
  std::lock_guard lock(clock_mutex());
  installed() = std::move(clock);
}

std::chrono::system_clock::time_point now() { return clock()->now(); }
std::chrono::steady_clock::time_point monotonic() { return clock()->monotonic(); }

// The destructor restores the clock captured here, so nested scopes must end in reverse order to
// leave the right clock installed.
ScopedClock::ScopedClock(std::shared_ptr<Clock> clock) : previous_(aio::clock()) { set_clock(std::move(clock)); }
ScopedClock::~ScopedClock() { set_clock(std::move(previous_)); }

}  // namespace zelk::aio
