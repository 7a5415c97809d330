#pragma once
// A release hook: one action that runs at most once, whichever comes first of an explicit
// call, the destruction of the hook (its owner going away) and normal process exit. The
// owner keeps the hook as a member; the action must not refer to the owner, only to what has
// to be released, since it may run after the owner is gone (at exit) or on any thread.
//
//   ReleaseHook hook([state] { state->close(); });
//   if (hook.alive()) hook();
#include <functional>
#include <memory>

namespace zelk_memory::utils {

class ReleaseHook {
 public:
  explicit ReleaseHook(std::function<void()> action);
  // Runs the action when it is still pending; an error it raises is dropped here.
  ~ReleaseHook();
  ReleaseHook(const ReleaseHook&) = delete;
  ReleaseHook& operator=(const ReleaseHook&) = delete;

  // Runs the action when it is still pending, else does nothing; the action's error
  // propagates. Thread-safe: of concurrent calls one runs the action.
  void operator()();
  // True until the action has started.
  bool alive() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk_memory::utils
