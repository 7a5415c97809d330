#include <zelk_core/chunk.hpp>

#include <ostream>

#include <zelk/py/str.hpp>

namespace zelk_core {

std::ostream& operator<<(std::ostream& out, const Chunk& chunk) {
  return out << "Chunk(id=" << zelk::py::repr(chunk.id)
             << ", content=" << zelk::py::repr(chunk.content)
             << ", metadata=" << zelk::py::repr(chunk.metadata)
             << ", score=" << zelk::py::repr(chunk.score) << ")";
}

}  // namespace zelk_core
