#pragma once
// Sets and unsets environment variables for one test and restores the previous values when
// destroyed. Use only while no other thread reads the environment.
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

  EnvGuard& set(const std::string& name, const std::string& value);
  EnvGuard& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zelk::testing
