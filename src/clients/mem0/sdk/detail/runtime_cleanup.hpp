#pragma once
// Internal: how the in-process client finds and runs the clean-up hooks of an engine's object
// graph when the event loop that built the engine closes.
//
// Nothing lists the engine's loop-bound resources (model invokers, store clients). The graph is
// walked from the engine through a fixed set of link names and through containers, and every
// reachable object's "release_resources" / "close" hook is collected once per owning object.
// Release hooks run first; an awaitable they answer runs on the background event-loop thread
// (where the model bridges run their invoker calls) while the closing thread waits. Close
// hooks are collected afresh afterwards and awaited on the closing loop.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/value.hpp>
#include "knowledge/runtime_cleanup.hpp"

namespace zelk::aio {
class EventLoop;
}

namespace zelk_core {
class Logger;
}

namespace zelk_memory::clients::mem0::sdk::detail {

// Links that may hold one further object of the graph, in walk-push order.
inline constexpr std::array<std::string_view, 10> RESOURCE_CHILD_ATTRS{
    "llm",          "embedding_model", "lm_invoker",  "lm_component", "em_invoker",
    "config",       "vector_store",    "graph_store", "graph",        "client"};
// Links that may hold a sequence of further objects.
inline constexpr std::array<std::string_view, 1> RESOURCE_SEQUENCE_ATTRS{"fallback_lms"};

inline constexpr std::string_view LOOP_CLOSE_CALLBACKS_ATTR = "_zelk_memory_mem0_sdk_cleanup_callbacks";
inline constexpr std::string_view LOOP_CLOSE_PATCHED_ATTR = "_zelk_memory_mem0_sdk_close_patched";
inline constexpr std::string_view SKIP_CLEANUP_WARNING =
    "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running";
inline constexpr std::string_view CLEANUP_FAILED_WARNING =
    "Mem0 SDK runtime cleanup failed during loop shutdown: %s";
inline constexpr std::string_view HOOK_FAILED_WARNING = "Failed to %s on %s: %s";
// Set on a loop while its close runs the engine clean-ups: work still running there must not
// build an engine that nothing would release.
inline constexpr std::string_view LOOP_CLOSING_ATTR = "_zelk_memory_mem0_sdk_loop_closing";

// One collected hook and the class name of its owner ("resource" for a hook bound to nothing).
struct RuntimeCleanupCallback {
  zelk::aio::CleanupHook hook;
  std::string owner_name;
};

// Every value reachable from `root` (the root first), each object once by identity, in the
// order a depth-first walk that takes the last pushed link first meets them. Containers and
// plain values reached through a link are listed too. Empty for a none root.
std::vector<zelk::Value> _iter_runtime_cleanup_candidates(const zelk::Value& root);

// One link of `current`; none when it has no such link or the read raises AttributeError or
// RuntimeError. Other errors propagate.
std::optional<zelk::Value> _get_runtime_link_or_none(const zelk::Value& current, std::string_view attr_name);

// The hooks of one action over the candidates of `root`, at most one per owner. Errors of a
// link read (other than the two above) or of a hook lookup (other than AttributeError) leave
// the collector.
std::vector<RuntimeCleanupCallback> _collect_release_resources_callbacks(const zelk::Value& root);
std::vector<RuntimeCleanupCallback> _collect_close_callbacks(const zelk::Value& root);

// Registers an engine clean-up in the engine family of the loop-close hook.
void _register_loop_cleanup_callback(zelk::aio::EventLoop& loop, knowledge::CleanupCallback cleanup_callback,
                                     std::shared_ptr<zelk_core::Logger> logger);

// The family's runner: runs the callback's task on the stopped loop; an ordinary failure is
// logged (CLEANUP_FAILED_WARNING) and the close goes on. A callback answering no task has
// nothing left to release.
void _run_mem0_sdk_cleanup_callback_on_loop(zelk::aio::EventLoop& loop, const knowledge::CleanupCallback& callback,
                                            const std::shared_ptr<zelk_core::Logger>& logger);

// Calls one hook; an awaitable answer runs to its end on the background event-loop thread
// while the calling thread waits. An ordinary failure (the hook's, its task's or the background
// loop's) becomes one HOOK_FAILED_WARNING; a cancellation propagates.
void _invoke_cleanup_callback_on_background_loop(const RuntimeCleanupCallback& callback, zelk_core::Logger& logger,
                                                 std::string_view action_name);

// The same, awaiting an awaitable answer on the current loop.
zelk::aio::Task<void> _await_cleanup_callback(RuntimeCleanupCallback callback,
                                              std::shared_ptr<zelk_core::Logger> logger, std::string action_name);

}  // namespace zelk_memory::clients::mem0::sdk::detail
