#pragma once
// The graph records: a node and a typed, directed edge between two nodes by their ids. Metadata
// is a text-keyed mapping or none; a graph store writes each entry as a property.
#include <iosfwd>
#include <optional>
#include <string>

#include <zelk/json.hpp>

namespace zelk_core {

struct Node {
  std::string id;
  std::string type;
  std::optional<zelk::Json> metadata;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  std::string id;
  std::string type;
  std::string source_id;
  std::string target_id;
  std::optional<zelk::Json> metadata;

  friend bool operator==(const Edge&, const Edge&) = default;
};

// Node(id='…', type='…', metadata={…}) and Edge(…), for test failure messages.
std::ostream& operator<<(std::ostream& out, const Node& node);
std::ostream& operator<<(std::ostream& out, const Edge& edge);

}  // namespace zelk_core
