#pragma once
// Wraps a task into one without a result that stores the result in shared storage, so that the
// runtime's engines work on Task<void> and the storage outlives an early return of the awaiter.
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio::detail {

// What a task contributes to a result tuple: its value, or std::monostate for Task<void>.
template <class T>
using value_or_monostate_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<void> store_into(Task<T> task, std::shared_ptr<std::optional<value_or_monostate_t<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}

}  // namespace zelk::aio::detail
