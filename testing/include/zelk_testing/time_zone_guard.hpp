#pragma once
// Pins the process's local time zone (TZ) for one test and restores it afterwards; tzset()
// is called both ways so the C library sees the change. POSIX zone texts need no zone
// database: "UTC-7" is +07:00. Use only while no other thread reads the local time.
#include <ctime>
#include <optional>
#include <string>

#include <zelk_testing/env_guard.hpp>

namespace zelk::testing {

class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const std::string& tz) {
    env_.emplace();
    env_->set("TZ", tz);
    tzset();
  }
  ~TimeZoneGuard() {
    env_.reset();
    tzset();
  }
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  std::optional<EnvGuard> env_;
};

}  // namespace zelk::testing
