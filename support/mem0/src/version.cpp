#include <zelk/mem0/version.hpp>

#include <mutex>
#include <utility>

namespace zelk::mem0 {

namespace {

struct Override {
  bool active = false;
  std::optional<std::string> version;
};

std::mutex& override_mutex() {
  static std::mutex mutex;
  return mutex;
}

Override& current_override() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& state = *new Override;
  return state;
}

}  // namespace

std::string installed_version() {
  std::lock_guard lock(override_mutex());
  const Override& state = current_override();
  if (!state.active) return std::string(VERSION);
  if (!state.version) throw PackageNotFoundError(std::string(DISTRIBUTION_NAME));
  return *state.version;
}

ScopedInstalledVersion::ScopedInstalledVersion(std::optional<std::string> version) {
  std::lock_guard lock(override_mutex());
  Override& state = current_override();
  previous_ = {state.active, std::move(state.version)};
  state = {true, std::move(version)};
}

ScopedInstalledVersion::~ScopedInstalledVersion() {
  std::lock_guard lock(override_mutex());
  current_override() = {previous_.active, std::move(previous_.version)};
}

}  // namespace zelk::mem0
