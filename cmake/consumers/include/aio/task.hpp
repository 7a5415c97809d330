#pragma once
// The consumer's own aio/task.hpp, on the include path ahead of the library's headers. A
// library header that reached for a bare "aio/task.hpp" would get this file and fail to compile.
namespace aio {

template <class T>
struct Task {
  T value;
};

}  // namespace aio
