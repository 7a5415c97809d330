#include "utils/release_hook.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>

namespace zelk_memory::utils {

struct ReleaseHook::State {
  explicit State(std::function<void()> action) : action(std::move(action)) {}
  std::function<void()> action;
  std::atomic<bool> pending{true};

  // Answers whether this call ran the action.
  bool run() {
    if (!pending.exchange(false)) return false;
    std::function<void()> taken = std::move(action);
    action = nullptr;
    taken();
    return true;
  }
};

namespace {

// The hooks still pending, run by one exit handler. Never destroyed, so that the handler can
// use it whatever the order of static destruction.
struct Registry {
  std::mutex mutex;
  std::unordered_set<std::shared_ptr<ReleaseHook::State>> pending;
};

void run_pending_hooks_at_exit();

Registry& registry() {
  static Registry* instance = [] {
    auto* created = new Registry();
    std::atexit(run_pending_hooks_at_exit);
    return created;
  }();
  return *instance;
}

void run_pending_hooks_at_exit() {
  std::unordered_set<std::shared_ptr<ReleaseHook::State>> hooks;
  {
    std::lock_guard lock(registry().mutex);
    hooks.swap(registry().pending);
  }
  for (const auto& hook : hooks) {
    try {
      hook->run();
    } catch (...) {
      // Nothing can report it at exit; the other hooks still run.
    }
  }
}

void forget(const std::shared_ptr<ReleaseHook::State>& state) {
  std::lock_guard lock(registry().mutex);
  registry().pending.erase(state);
}

}  // namespace

ReleaseHook::ReleaseHook(std::function<void()> action)
    : state_(std::make_shared<State>(std::move(action))) {
  std::lock_guard lock(registry().mutex);
  registry().pending.insert(state_);
}

ReleaseHook::~ReleaseHook() {
  forget(state_);
  try {
    state_->run();
  } catch (...) {
    // A destructor cannot raise; the owner is going away either way.
  }
}

void ReleaseHook::operator()() {
  forget(state_);
  state_->run();
}

bool ReleaseHook::alive() const noexcept { return state_->pending.load(); }

}  // namespace zelk_memory::utils
