#pragma once
// Operations of shared objects whose frames must not outlive the object: the object's public
// operation hands its own (lazily started) frame to keep_alive with a shared pointer to itself,
// so a caller that drops its last reference while the operation is pending does not leave the
// frame with a dangling `this`.
//
//   aio::Task<int> Counter::next() { return aio::keep_alive(weak_from_this().lock(), next_body()); }
#include <memory>
#include <utility>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

template <class T>
struct KeptTask {
  // Declared first so it is destroyed last: the task's frame may still refer to the owner.
  std::shared_ptr<const void> owner;
  Task<T> task;
};

template <class T>
Task<T> run_kept(KeptTask<T> kept) {
  co_return co_await std::move(kept.task);
}

// `owner` may be null (an object that is not held by a shared pointer): the task runs as is.
template <class T>
Task<T> keep_alive(std::shared_ptr<const void> owner, Task<T> task) {
  return run_kept(KeptTask<T>{std::move(owner), std::move(task)});
}

}  // namespace zelk::aio
