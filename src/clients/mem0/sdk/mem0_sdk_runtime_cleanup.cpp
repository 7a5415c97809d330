/*
 * Finds cleanup hooks reachable from a root value and runs them. _iter_runtime_cleanup_candidates
 * walks containers and runtime-link attributes depth-first, visiting each object once by identity.
 * collect then asks each candidate for a hook for one action, keeping the first hook per owner and
 * naming it by type. The run and await helpers execute a hook on a loop, on a background loop, or
 * inline: they log ordinary failures and let cancellation propagate.
 */
#include "clients/mem0/sdk/detail/runtime_cleanup.hpp"

#include <map>
#include <set>
#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/runtime_links.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_runtime.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

using zelk::Value;

// dynamic_cast to void* yields the most-derived object's address, so one object reached through
// different base pointers gets one identity.
const void* identity_of(const Value::ObjectPtr& object) { return dynamic_cast<const void*>(object.get()); }

// Python-style truthiness: null, false, zero, and empty text, lists and maps are false, and any
// object is true.
bool truthy(const Value& value) {
  const auto& v = value.storage();
  if (value.is_null()) return false;
  if (value.is_bool()) return std::get<bool>(v);
  if (value.is_int()) return std::get<std::int64_t>(v) != 0;
  if (value.is_double()) return std::get<double>(v) != 0.0;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return true;
}

// Pushes what iterating `value` yields: list items, map keys, the characters of a text.
void push_iterated(const Value& value, std::vector<Value>& stack) {
  if (value.is_list()) {
    for (const auto& item : value.as_list()) stack.push_back(item);
  } else if (value.is_map()) {
    for (const auto& entry : value.as_map()) stack.emplace_back(entry.first);
  } else if (value.is_string()) {
    const std::string& text = value.as_string();
    // Splits text into UTF-8 code points: continuation bytes (10xxxxxx) join the preceding byte,
    // so a two-byte character pushes one element.
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      stack.emplace_back(text.substr(i, n));
      i += n;
    }
  } else {
    throw zelk::TypeError("'" + value.type_name() + "' object is not iterable");
  }
}

// Unlike push_iterated, maps contribute their values here, not their keys.
bool extend_from_container(const Value& current, std::vector<Value>& stack) {
  if (current.is_list()) {
    for (const auto& item : current.as_list()) stack.push_back(item);
    return true;
  }
  if (current.is_map()) {
    for (const auto& entry : current.as_map()) stack.push_back(entry.second);
    return true;
  }
  return false;
}

// Child links are followed when non-null; sequence links only when truthy, and then their iterated
// items are pushed.
void extend_from_attributes(const Value& current, std::vector<Value>& stack) {
  for (std::string_view name : RESOURCE_CHILD_ATTRS)
    if (auto link = _get_runtime_link_or_none(current, name); link && !link->is_null()) stack.push_back(*link);
  for (std::string_view name : RESOURCE_SEQUENCE_ATTRS)
    if (auto link = _get_runtime_link_or_none(current, name); link && truthy(*link)) push_iterated(*link, stack);
}

// Works in two passes. The first names every candidate object under each address a hook may
// report; the second asks each candidate for its hook.
std::vector<RuntimeCleanupCallback> collect(const Value& root, std::string_view action) {
  const std::vector<Value> candidates = _iter_runtime_cleanup_candidates(root);
  // A hook names its owner by address; the owner may answer through any of its bases.
  std::map<const void*, std::string> names;
  for (const auto& candidate : candidates) {
    if (!candidate.is_object()) continue;
    const auto& object = candidate.as_object();
    const std::string name = object->type_name();
    names.emplace(identity_of(object), name);
    // The raw pointer and the CleanupHooks base pointer are also registered, since a hook's owner
    // may be either.
    names.emplace(object.get(), name);
    if (auto* hooks = dynamic_cast<const zelk::aio::CleanupHooks*>(object.get())) names.emplace(hooks, name);
  }
  std::set<const void*> owners;
  std::vector<RuntimeCleanupCallback> callbacks;
  for (const auto& candidate : candidates) {
    if (!candidate.is_object()) continue;
    auto* hooks = dynamic_cast<zelk::aio::CleanupHooks*>(candidate.as_object().get());
    if (hooks == nullptr) continue;
    std::optional<zelk::aio::CleanupHook> hook;
    try {
      hook = hooks->cleanup_hook(action);
    } catch (const zelk::AttributeError&) {
      continue;
    }
    // Candidates without a hook for this action, or whose hook has no callable, are skipped.
    if (!hook || !hook->call) continue;
    std::string owner_name = "resource";
    const void* owner = hook->owner;
    if (owner != nullptr) {
      auto named = names.find(owner);
      // An owner address not found among the candidates is named by the candidate's own type
      // instead.
      owner_name = named != names.end() ? named->second : candidate.as_object()->type_name();
    } else if (auto* function = hook->call.target<zelk::aio::HookResult (*)()>()) {
      // A plain function is its own owner, wherever it is stored.
      owner = reinterpret_cast<const void*>(*function);
    } else {
      owner = identity_of(candidate.as_object());
    }
    // The first hook per owner wins, so an owner reached from several candidates runs once.
    if (!owners.insert(owner).second) continue;
    callbacks.push_back({std::move(*hook), std::move(owner_name)});
  }
  return callbacks;
}

// Cancellation is the one exception class the runners rethrow instead of logging.
bool ordinary(const std::exception& error) { return !zelk::aio::is_cancellation(error); }

}  // namespace

// Gives nullopt for non-objects, objects without RuntimeLinks, and links that throw AttributeError
// or RuntimeError. A present link may still hold a null value.
std::optional<Value> _get_runtime_link_or_none(const Value& current, std::string_view attr_name) {
  if (!current.is_object()) return std::nullopt;
  auto* links = dynamic_cast<const zelk::RuntimeLinks*>(current.as_object().get());
  if (links == nullptr) return std::nullopt;
  try {
    return links->runtime_link(attr_name);
  } catch (const zelk::AttributeError&) {
    return std::nullopt;
  } catch (const zelk::RuntimeError&) {
    return std::nullopt;
  }
}

std::vector<Value> _iter_runtime_cleanup_candidates(const Value& root) {
  std::vector<Value> candidates;
  if (root.is_null()) return candidates;
  std::set<const void*> seen;
  // The stack order means the root comes first, then the last pushed child of each node.
  std::vector<Value> stack{root};
  while (!stack.empty()) {
    Value current = std::move(stack.back());
    stack.pop_back();
    if (current.is_null()) continue;
    // Only objects have an identity; containers and plain values are copies and cannot cycle.
    if (current.is_object() && !seen.insert(identity_of(current.as_object())).second) continue;
    candidates.push_back(current);
    // Containers are only expanded, never asked for runtime-link attributes.
    if (extend_from_container(current, stack)) continue;
    extend_from_attributes(current, stack);
  }
  return candidates;
}

std::vector<RuntimeCleanupCallback> _collect_release_resources_callbacks(const Value& root) {
  return collect(root, zelk::aio::RELEASE_RESOURCES_HOOK);
}

std::vector<RuntimeCleanupCallback> _collect_close_callbacks(const Value& root) {
  return collect(root, zelk::aio::CLOSE_HOOK);
}

void _register_loop_cleanup_callback(zelk::aio::EventLoop& loop, knowledge::CleanupCallback cleanup_callback,
                                     std::shared_ptr<zelk_core::Logger> logger) {
  knowledge::register_loop_cleanup_callback_with_options(
      loop, std::move(cleanup_callback),
      {.logger = std::move(logger),
       .callbacks_attr = std::string(LOOP_CLOSE_CALLBACKS_ATTR),
       .patched_attr = std::string(LOOP_CLOSE_PATCHED_ATTR),
       .skip_warning_message = std::string(SKIP_CLEANUP_WARNING),
       .run_cleanup_callback_on_loop = _run_mem0_sdk_cleanup_callback_on_loop});
}

void _run_mem0_sdk_cleanup_callback_on_loop(zelk::aio::EventLoop& loop, const knowledge::CleanupCallback& callback,
                                            const std::shared_ptr<zelk_core::Logger>& logger) {
  // The closing flag is set before the callback runs, so hooks can see that the loop is shutting
  // down.
  loop.set_attribute(std::string(LOOP_CLOSING_ATTR), true);
  try {
    if (auto task = callback()) loop.run_until_complete(std::move(*task));
  } catch (const std::exception& error) {
    // Cancellation propagates; any other exception is logged and cleanup continues.
    if (!ordinary(error)) throw;
    logger->warning(CLEANUP_FAILED_WARNING, error);
  }
}

void _invoke_cleanup_callback_on_background_loop(const RuntimeCleanupCallback& callback, zelk_core::Logger& logger,
                                                 std::string_view action_name) {
  try {
    // A hook may return no task, in which case nothing is scheduled.
    if (auto task = callback.hook.call()) run_awaitable_on_background_loop(std::move(*task));
  } catch (const std::exception& error) {
    if (!ordinary(error)) throw;
    logger.warning(HOOK_FAILED_WARNING, action_name, callback.owner_name, error);
  }
}

// Parameters are taken by value so they stay alive across the coroutine's suspension.
zelk::aio::Task<void> _await_cleanup_callback(RuntimeCleanupCallback callback,
                                              std::shared_ptr<zelk_core::Logger> logger, std::string action_name) {
  try {
    if (auto task = callback.hook.call()) co_await std::move(*task);
  } catch (const std::exception& error) {
    if (!ordinary(error)) throw;
    logger->warning(HOOK_FAILED_WARNING, action_name, callback.owner_name, error);
  }
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
