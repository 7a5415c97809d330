#pragma once
// The release of the Mem0 engine package, as its package metadata reports it. Callers that
// branch on the engine's contract read it here at every call; tests replace it for a scope.
#include <optional>
#include <string>
#include <string_view>

#include <zelk/errors.hpp>

namespace zelk::mem0 {

// The distribution name under which the engine package is installed.
inline constexpr std::string_view DISTRIBUTION_NAME = "mem0ai";

// The release whose contract this package follows.
inline constexpr std::string_view VERSION = "2.0.5";

// The metadata lookup found no installed distribution of that name.
class PackageNotFoundError : public zelk::ImportError {
 public:
  using zelk::ImportError::ImportError;
  std::string_view kind() const noexcept override { return "PackageNotFoundError"; }
};

// The version text of the installed engine package, unchanged: VERSION unless a
// ScopedInstalledVersion says otherwise. Throws PackageNotFoundError (message: the
// distribution name) while a scope reports the package as not installed. Thread-safe.
std::string installed_version();

// Test seam: while alive, installed_version() reports `version` as the installed release, or
// no installed package for std::nullopt. Scopes nest; the innermost live one wins. Create and
// destroy them on one thread, in stack order.
class ScopedInstalledVersion {
 public:
  explicit ScopedInstalledVersion(std::optional<std::string> version);
  ScopedInstalledVersion(const ScopedInstalledVersion&) = delete;
  ScopedInstalledVersion& operator=(const ScopedInstalledVersion&) = delete;
  ~ScopedInstalledVersion();

 private:
  struct State {
    bool active = false;
    std::optional<std::string> version;
  };
  State previous_;
};

}  // namespace zelk::mem0
