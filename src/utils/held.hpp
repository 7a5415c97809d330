#pragma once
// An object as the frame of one of its operations holds it: a shared owner when a shared pointer
// owns the object, so that a caller may drop its last reference while the operation is pending;
// else a pointer that owns nothing (an object on the stack outlives its operations by its
// owner's own rule). The object may be a subclass of the one that shares itself.
//
//   aio::Task<int> Counter::next() {
//     return [](std::shared_ptr<Counter> self) -> aio::Task<int> { co_return ++self->count_; }(utils::held(this));
//   }
#include <memory>
#include <utility>

namespace zelk_memory::utils {

template <class T>
std::shared_ptr<T> held(T* object) {
  if (auto owner = object->weak_from_this().lock()) return std::shared_ptr<T>(std::move(owner), object);
  return std::shared_ptr<T>(std::shared_ptr<T>(), object);
}

}  // namespace zelk_memory::utils
