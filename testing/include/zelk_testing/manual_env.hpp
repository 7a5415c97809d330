#pragma once
// Installs a zelk::ManualEnv for one test (the whole process sees it) and puts the previous
// environment back when destroyed: the wall clock is pinned, time moves only by advance(), and
// sleeping tasks wake when a step reaches their deadline.
//
//   zelk::testing::ManualEnvGuard env(zelk::testing::wall_us(1735689600123456));
//   env->advance(std::chrono::seconds(5));
#include <chrono>
#include <cstdint>
#include <memory>

#include <zelk/env.hpp>

namespace zelk::testing {

// The wall-clock instant `microseconds` after the POSIX epoch.
inline std::chrono::system_clock::time_point wall_us(std::int64_t microseconds) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(microseconds));
}

class ManualEnvGuard {
 public:
  explicit ManualEnvGuard(std::chrono::system_clock::time_point start = {})
      : env_(std::make_shared<zelk::ManualEnv>(start)), scope_(env_) {}
  ManualEnvGuard(const ManualEnvGuard&) = delete;
  ManualEnvGuard& operator=(const ManualEnvGuard&) = delete;

  zelk::ManualEnv& env() const { return *env_; }
  zelk::ManualEnv* operator->() const { return env_.get(); }
  const std::shared_ptr<zelk::ManualEnv>& shared() const { return env_; }

 private:
  std::shared_ptr<zelk::ManualEnv> env_;
  zelk::ScopedEnv scope_;
};

}  // namespace zelk::testing
