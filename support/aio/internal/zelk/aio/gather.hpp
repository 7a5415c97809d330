#pragma once
// Running tasks concurrently on the caller's loop.
//
// gather: every task starts at once; the first failure (in completion order) propagates at once
// while the other tasks run on to their end with their results dropped. The tasks own their
// state (the runtime keeps their result storage alive), so the tasks themselves must take their
// parameters by value and share anything else through shared_ptr. Cancelling the caller cancels
// every task still running.
//
// gather_settled: waits for every task and answers each outcome, value or error.
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <zelk/aio/detail/store.hpp>
#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

// The outcome of one task of gather_settled: its value (std::monostate for Task<void>) or its error.
template <class T>
class Outcome {
 public:
  using value_type = detail::value_or_monostate_t<T>;

  static Outcome success(value_type value = value_type()) {
    Outcome o;
    o.value_.emplace(std::move(value));
    return o;
  }
  static Outcome failure(std::exception_ptr error) {
    Outcome o;
    o.error_ = std::move(error);
    return o;
  }
  bool has_value() const noexcept { return !error_; }
  std::exception_ptr error() const noexcept { return error_; }
  // The value, or the task's error rethrown.
  value_type& value() {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  const value_type& value() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }

 private:
  std::optional<value_type> value_;
  std::exception_ptr error_;
};

namespace detail {

enum class GatherMode { first_failure, settled };

// Runs the children concurrently on the caller's executor. first_failure: raises the first error
// as soon as it happens. settled: waits for all. Answers each child's error (null on success),
// cancellations as CancelledError.
Task<std::vector<std::exception_ptr>> gather_children(std::vector<Task<void>> children, GatherMode mode);

template <class T>
using Slot = std::shared_ptr<std::optional<value_or_monostate_t<T>>>;

template <class... Ts>
struct Slots {
  std::tuple<std::optional<value_or_monostate_t<Ts>>...> values;
};

template <class... Ts, std::size_t... I>
std::vector<Task<void>> children_of(const std::shared_ptr<Slots<Ts...>>& slots, std::index_sequence<I...>,
                                    Task<Ts>... tasks) {
  std::vector<Task<void>> children;
  children.reserve(sizeof...(Ts));
  // Aliasing pointers: each child keeps the whole slot tuple alive.
  (children.push_back(store_into(std::move(tasks), Slot<Ts>(slots, &std::get<I>(slots->values)))), ...);
  return children;
}

template <class T>
std::vector<Task<void>> children_of(std::vector<Task<T>> tasks, std::vector<Slot<T>>& slots) {
  std::vector<Task<void>> children;
  children.reserve(tasks.size());
  for (auto& task : tasks) {
    slots.push_back(std::make_shared<std::optional<value_or_monostate_t<T>>>());
    children.push_back(store_into(std::move(task), slots.back()));
  }
  return children;
}

template <class T>
Outcome<T> outcome_of(std::optional<value_or_monostate_t<T>>& slot, const std::exception_ptr& error) {
  return error ? Outcome<T>::failure(error) : Outcome<T>::success(std::move(*slot));
}

}  // namespace detail

template <class... Ts>
Task<std::tuple<detail::value_or_monostate_t<Ts>...>> gather(Task<Ts>... tasks) {
  auto slots = std::make_shared<detail::Slots<Ts...>>();
  auto children = detail::children_of(slots, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
  co_await detail::gather_children(std::move(children), detail::GatherMode::first_failure);
  co_return std::apply(
      [](auto&... values) { return std::tuple<detail::value_or_monostate_t<Ts>...>(std::move(*values)...); },
      slots->values);
}

template <class T>
Task<std::vector<detail::value_or_monostate_t<T>>> gather(std::vector<Task<T>> tasks) {
  std::vector<detail::Slot<T>> slots;
  auto children = detail::children_of(std::move(tasks), slots);
  co_await detail::gather_children(std::move(children), detail::GatherMode::first_failure);
  std::vector<detail::value_or_monostate_t<T>> values;
  values.reserve(slots.size());
  for (auto& slot : slots) values.push_back(std::move(**slot));
  co_return values;
}

template <class... Ts>
Task<std::tuple<Outcome<Ts>...>> gather_settled(Task<Ts>... tasks) {
  auto slots = std::make_shared<detail::Slots<Ts...>>();
  auto children = detail::children_of(slots, std::index_sequence_for<Ts...>{}, std::move(tasks)...);
  auto errors = co_await detail::gather_children(std::move(children), detail::GatherMode::settled);
  co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<Outcome<Ts>...>(detail::outcome_of<Ts>(std::get<I>(slots->values), errors[I])...);
  }(std::index_sequence_for<Ts...>{});
}

template <class T>
Task<std::vector<Outcome<T>>> gather_settled(std::vector<Task<T>> tasks) {
  std::vector<detail::Slot<T>> slots;
  auto children = detail::children_of(std::move(tasks), slots);
  auto errors = co_await detail::gather_children(std::move(children), detail::GatherMode::settled);
  std::vector<Outcome<T>> outcomes;
  outcomes.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) outcomes.push_back(detail::outcome_of<T>(*slots[i], errors[i]));
  co_return outcomes;
}

}  // namespace zelk::aio
