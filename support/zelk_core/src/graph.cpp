#include <zelk_core/graph.hpp>

#include <ostream>

#include <zelk/py/str.hpp>

namespace zelk_core {

std::ostream& operator<<(std::ostream& out, const Node& node) {
  return out << "Node(id=" << zelk::py::repr(node.id) << ", type=" << zelk::py::repr(node.type)
             << ", metadata=" << zelk::py::repr(node.metadata) << ")";
}

std::ostream& operator<<(std::ostream& out, const Edge& edge) {
  return out << "Edge(id=" << zelk::py::repr(edge.id) << ", type=" << zelk::py::repr(edge.type)
             << ", source_id=" << zelk::py::repr(edge.source_id)
             << ", target_id=" << zelk::py::repr(edge.target_id)
             << ", metadata=" << zelk::py::repr(edge.metadata) << ")";
}

}  // namespace zelk_core
