#pragma once
// Optional clean-up hooks of a runtime object: "release_resources" and "close". A hook answers
// nothing more to do, or an awaitable that the caller runs to finish the clean-up.
#include <functional>
#include <optional>
#include <string_view>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

using HookResult = std::optional<Task<void>>;

struct CleanupHook {
  // Identity of the object the hook belongs to: a wrapper that forwards to another object's
  // hook reports that object, so the hook is collected once.
  const void* owner = nullptr;
  std::function<HookResult()> call;
};

class CleanupHooks {
 public:
  virtual ~CleanupHooks() = default;
  // The hook of an action ("release_resources" or "close"); none when the object offers none.
  virtual std::optional<CleanupHook> cleanup_hook(std::string_view action) = 0;
};

inline constexpr std::string_view RELEASE_RESOURCES_HOOK = "release_resources";
inline constexpr std::string_view CLOSE_HOOK = "close";

}  // namespace zelk::aio
