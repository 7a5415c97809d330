#pragma once
// The graph data store: a property graph reached by Cypher statements. `query` runs one
// statement with its values as parameters; the upserts and the traversal are the store's own
// statements over nodes found by their "id" property. `execute_write` runs several writes as one
// unit: on a store with transactions, one transaction.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <zelk/aio/event_loop.hpp>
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

// The writes of one unit (BaseGraphDataStore::execute_write), with the meaning of the store's
// operations of the same names. It serves only while the unit's work runs, one statement at a
// time.
class GraphWriteTransaction {
 public:
  virtual ~GraphWriteTransaction() = default;
  virtual zelk::aio::Task<std::vector<GraphRow>> query(std::string query, zelk::Json parameters) = 0;
  virtual zelk::aio::Task<void> upsert_node(zelk_core::Node node) = 0;
  virtual zelk::aio::Task<void> upsert_relationship(zelk_core::Edge edge) = 0;
};

// The work of one unit. It may run more than once, each time on a new transaction, so it reads
// what it needs through the transaction it is given.
using GraphWriteWork = std::function<zelk::aio::Task<void>(std::shared_ptr<GraphWriteTransaction>)>;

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

  // Runs `work` as one unit of writes. A store with transactions runs it in one transaction:
  // committed when the work returns, rolled back when it throws (the error then reaches the
  // caller), and run again from the start on a new transaction after a failure that the server
  // applied nothing of (a transient error such as a deadlock). This default has no transactions:
  // it runs the work once on the store's own operations, each applied by itself.
  virtual zelk::aio::Task<void> execute_write(GraphWriteWork work);

  // Releases the store's connections. Idempotent; an operation after close may reconnect.
  virtual zelk::aio::Task<void> close() = 0;

 protected:
  BaseGraphDataStore() = default;
  BaseGraphDataStore(const BaseGraphDataStore&) = delete;
  BaseGraphDataStore& operator=(const BaseGraphDataStore&) = delete;
};

}  // namespace zelk_datastore
