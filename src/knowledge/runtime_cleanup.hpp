#pragma once
// Clean-up callbacks that run on an event loop just before it closes.
//
// Some resources belong to the loop they were created on and must be released on it. An owner
// registers a callback on that loop; the first registration of a family replaces the loop's close
// function once, and the replacement runs the family's callbacks on the stopped loop, in
// registration order, before the close it replaced. A family is named by its two loop attributes:
// the callback list and the "close is wrapped" flag. Families with different attributes keep
// separate state; when two have wrapped one loop, the one that wrapped last runs first.
//
// Closing a loop that is still running runs nothing: the family's skip warning is logged, the
// callbacks and the wrapper stay in place (so the later close of the stopped loop runs them), and
// the replaced close reports the running loop (RuntimeError from the loop's own close).
//
// A loop's destructor does not run these callbacks: its owner closes it with close().
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zelk/aio/event_loop.hpp>

namespace zelk_core {
class Logger;
}

namespace zelk_memory::knowledge {

namespace detail {

template <class R>
inline constexpr bool is_task_v = false;
template <class T>
inline constexpr bool is_task_v<zelk::aio::Task<T>> = true;

template <class T>
zelk::aio::Task<void> discard_result(zelk::aio::Task<T> task) {
  co_await std::move(task);
}

}  // namespace detail

// A clean-up callback, called without arguments. A callable answering a Task (of any result) is
// asynchronous: its task is awaited on the loop and the result dropped. A callable answering
// anything else is plain: its answer is ignored. A callable answering
// std::optional<zelk::aio::Task<void>> decides at each call.
class CleanupCallback {
 public:
  using Function = std::function<std::optional<zelk::aio::Task<void>>()>;

  CleanupCallback() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, CleanupCallback> && std::invocable<F&>)
  CleanupCallback(F fn) : fn_(adapt(std::move(fn))) {}  // implicit: any callable is a callback

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

  // Calls the callback; answers the task to await for an asynchronous one, none for a plain one.
  std::optional<zelk::aio::Task<void>> operator()() const { return fn_(); }

 private:
  template <class F>
  static Function adapt(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_same_v<R, std::optional<zelk::aio::Task<void>>>) {
      return fn;
    } else if constexpr (detail::is_task_v<R>) {
      return [fn = std::move(fn)]() mutable -> std::optional<zelk::aio::Task<void>> {
        if constexpr (std::is_same_v<R, zelk::aio::Task<void>>) {
          return fn();
        } else {
          return detail::discard_result(fn());
        }
      };
    } else {
      return [fn = std::move(fn)]() mutable -> std::optional<zelk::aio::Task<void>> {
        static_cast<void>(fn());
        return std::nullopt;
      };
    }
  }

  Function fn_;
};

// The callback list kept in a family's callbacks attribute.
using CleanupCallbackList = std::vector<CleanupCallback>;

// Runs one callback to completion on the (stopped) loop and deals with the callback's own
// failures; an error leaving it ends the close.
using CleanupRunner = std::function<void(zelk::aio::EventLoop& loop, const CleanupCallback& callback,
                                         const std::shared_ptr<zelk_core::Logger>& logger)>;

// The settings of one family; every field is required.
struct LoopCleanupOptions {
  std::shared_ptr<zelk_core::Logger> logger;  // receives every warning of the family on that loop
  std::string callbacks_attr;
  std::string patched_attr;
  std::string skip_warning_message;
  CleanupRunner run_cleanup_callback_on_loop;
};

// Registers in the knowledge family.
void register_loop_cleanup_callback(zelk::aio::EventLoop& loop, CleanupCallback cleanup_callback,
                                    std::shared_ptr<zelk_core::Logger> logger);

// Registers in the family that `options` describe. A callback registered twice runs twice.
// TypeError when a setting or the callback is missing, or when the callbacks attribute holds
// something other than a CleanupCallbackList.
void register_loop_cleanup_callback_with_options(zelk::aio::EventLoop& loop, CleanupCallback cleanup_callback,
                                                 LoopCleanupOptions options);

namespace detail {

// Settings of the knowledge family.
inline constexpr std::string_view LOOP_CLOSE_CALLBACKS_ATTR = "_zelk_memory_knowledge_cleanup_callbacks";
inline constexpr std::string_view LOOP_CLOSE_PATCHED_ATTR = "_zelk_memory_knowledge_close_patched";
inline constexpr std::string_view KNOWLEDGE_SKIP_WARNING =
    "Skipping knowledge runtime cleanup during loop.close because the loop is still running";
inline constexpr std::string_view KNOWLEDGE_CLEANUP_FAILED = "Knowledge runtime cleanup failed during loop shutdown: %s";

// The knowledge family's runner: runs run_cleanup_callback on the loop, blocking until it ends.
void run_knowledge_cleanup_callback_on_loop(zelk::aio::EventLoop& loop, const CleanupCallback& callback,
                                            const std::shared_ptr<zelk_core::Logger>& logger);

// Calls the callback and awaits its task, if any. An ordinary error (any std::exception but a
// cancellation) is logged at warning as KNOWLEDGE_CLEANUP_FAILED and dropped; a cancellation
// propagates.
zelk::aio::Task<void> run_cleanup_callback(CleanupCallback callback, std::shared_ptr<zelk_core::Logger> logger);

}  // namespace detail

}  // namespace zelk_memory::knowledge
