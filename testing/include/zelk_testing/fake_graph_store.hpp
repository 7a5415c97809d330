#pragma once
// A graph data store over an in-memory graph, for the logic of graph store clients. Every
// operation first yields one turn of the loop, as a network round trip would, so concurrent
// operations interleave; each call is logged, and a test can fail any call from `before`.
// Every close() counts; an operation after a close counts as a reconnection. execute_write runs
// its work as a transaction whose writes are undone when the work throws; the statements inside
// are logged like any others. Transactions are not isolated from each other: a test that runs
// two at once on records they share sees each one's writes as they happen.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_datastore/graph_data_store.hpp>
#include <zelk_testing/in_memory_graph.hpp>

namespace zelk::testing {

class FakeGraphDataStore : public zelk_datastore::BaseGraphDataStore {
 public:
  struct Call {
    std::string kind;       // "query", "upsert_node", "upsert_relationship", "traverse_graph"
    std::string statement;  // the statement of a query
    zelk::Json parameters;  // a query's parameters, the written record's metadata, or the matcher
  };

  zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> query(std::string query, zelk::Json parameters) override;
  zelk::aio::Task<void> upsert_node(zelk_core::Node node) override;
  zelk::aio::Task<void> upsert_relationship(zelk_core::Edge edge) override;
  zelk::aio::Task<zelk_datastore::TraversalResult> traverse_graph(zelk::Json node_properties,
                                                                  std::int64_t depth) override;
  zelk::aio::Task<void> execute_write(zelk_datastore::GraphWriteWork work) override;
  zelk::aio::Task<void> close() override;

  std::vector<Call> calls() const;
  // The statements of the queries so far, in order.
  std::vector<std::string> statements() const;
  void clear_calls();
  int closes() const;
  int reconnections() const;

  // Stores made to share one graph stand for two connections to one server.
  std::shared_ptr<InMemoryGraph> graph = std::make_shared<InMemoryGraph>();
  // Runs before each call (after its turn of the loop); throwing from it fails the call.
  std::function<void(const Call&)> before;
  // When it answers rows for a query, those rows are the answer and the graph is not asked.
  std::function<std::optional<std::vector<zelk_datastore::GraphRow>>(const Call&)> answer;

 private:
  class Transaction;
  zelk::aio::Task<void> enter(Call call);
  zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> run_query(std::string query, zelk::Json parameters,
                                                                   InMemoryGraph::Journal* journal);
  zelk::aio::Task<void> write_node(zelk_core::Node node, InMemoryGraph::Journal* journal);
  zelk::aio::Task<void> write_relationship(zelk_core::Edge edge, InMemoryGraph::Journal* journal);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  bool open_ = true;
  int closes_ = 0;
  int reconnections_ = 0;
};

}  // namespace zelk::testing
