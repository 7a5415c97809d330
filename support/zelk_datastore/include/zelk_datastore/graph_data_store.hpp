#pragma once
// The graph data store: a property graph reached by Cypher statements. `query` runs one
// statement with its values as parameters; the upserts and the traversal are the store's own
// statements over nodes found by their "id" property.
#include <cstdint>
#include <vector>

#include <zelk/aio/task.hpp>
#include <zelk/json.hpp>
#include <zelk_core/graph.hpp>

namespace zelk_datastore {

// One answered row: a text-keyed mapping from the statement's column names to values, in
// column order. Graph values in a row (nodes, relationships, paths) come as mappings too.
using GraphRow = zelk::Json;

// What a traversal answers. A node record holds "id" (the graph's own identifier) and
// "properties"; a relationship record holds "id", "type", "start_node" and "end_node" (graph
// identifiers of its end nodes) and "properties".
struct TraversalResult {
  std::vector<zelk::Json> nodes;
  std::vector<zelk::Json> relationships;
};

class BaseGraphDataStore {
 public:
  virtual ~BaseGraphDataStore() = default;

  // Runs one statement; `parameters` is a text-keyed mapping (an empty object for none).
  // Answers every row, in order.
  virtual zelk::aio::Task<std::vector<GraphRow>> query(std::string query,
                                                       zelk::Json parameters) = 0;

  // Stores the node so that later queries find it by the property "id" equal to `node.id`,
  // with every metadata entry a property of the same name. A second upsert of the same id
  // replaces the node's properties (its "id" kept).
  virtual zelk::aio::Task<void> upsert_node(zelk_core::Node node) = 0;

  // One relationship of type `edge.type` from the node whose "id" is `source_id` to the node
  // whose "id" is `target_id`, every metadata entry a property; a second upsert of the same
  // source, type and target replaces its properties.
  virtual zelk::aio::Task<void> upsert_relationship(zelk_core::Edge edge) = 0;

  // The nodes and relationships reachable within `depth` hops (either direction) from the
  // nodes whose properties match every entry of `node_properties`, start nodes included.
  virtual zelk::aio::Task<TraversalResult> traverse_graph(zelk::Json node_properties,
                                                          std::int64_t depth) = 0;

  // Releases the store's connections. Idempotent; an operation after close may reconnect.
  virtual zelk::aio::Task<void> close() = 0;

 protected:
  BaseGraphDataStore() = default;
  BaseGraphDataStore(const BaseGraphDataStore&) = delete;
  BaseGraphDataStore& operator=(const BaseGraphDataStore&) = delete;
};

}  // namespace zelk_datastore
