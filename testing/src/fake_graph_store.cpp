#include <zelk_testing/fake_graph_store.hpp>

#include <zelk/aio/sleep.hpp>

namespace zelk::testing {

zelk::aio::Task<void> FakeGraphDataStore::enter(Call call) {
  co_await zelk::aio::sleep(0);
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(call);
    if (!open_) {
      open_ = true;
      ++reconnections_;
    }
  }
  if (before) before(call);
}

zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> FakeGraphDataStore::run_query(std::string query,
                                                                                    zelk::Json parameters,
                                                                                    InMemoryGraph::Journal* journal) {
  Call call{"query", query, parameters};
  co_await enter(call);
  if (answer) {
    if (auto rows = answer(call)) co_return std::move(*rows);
  }
  co_return graph->run(query, parameters, journal);
}

zelk::aio::Task<void> FakeGraphDataStore::write_node(zelk_core::Node node, InMemoryGraph::Journal* journal) {
  co_await enter({"upsert_node", node.id, node.metadata.value_or(nullptr)});
  graph->upsert_node(node, journal);
}

zelk::aio::Task<void> FakeGraphDataStore::write_relationship(zelk_core::Edge edge, InMemoryGraph::Journal* journal) {
  co_await enter({"upsert_relationship", edge.source_id + " " + edge.type + " " + edge.target_id,
                  edge.metadata.value_or(nullptr)});
  graph->upsert_relationship(edge, journal);
}

zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> FakeGraphDataStore::query(std::string query,
                                                                                zelk::Json parameters) {
  return run_query(std::move(query), std::move(parameters), nullptr);
}

zelk::aio::Task<void> FakeGraphDataStore::upsert_node(zelk_core::Node node) { return write_node(std::move(node), nullptr); }

zelk::aio::Task<void> FakeGraphDataStore::upsert_relationship(zelk_core::Edge edge) {
  return write_relationship(std::move(edge), nullptr);
}

// The writes of one execute_write, journaled on the store's graph.
class FakeGraphDataStore::Transaction final : public zelk_datastore::GraphWriteTransaction {
 public:
  explicit Transaction(FakeGraphDataStore* store) : store_(store) {}
  zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> query(std::string query, zelk::Json parameters) override {
    return store_->run_query(std::move(query), std::move(parameters), &journal);
  }
  zelk::aio::Task<void> upsert_node(zelk_core::Node node) override { return store_->write_node(std::move(node), &journal); }
  zelk::aio::Task<void> upsert_relationship(zelk_core::Edge edge) override {
    return store_->write_relationship(std::move(edge), &journal);
  }
  InMemoryGraph::Journal journal;

 private:
  FakeGraphDataStore* store_;  // the caller of execute_write holds the store while the work runs
};

zelk::aio::Task<void> FakeGraphDataStore::execute_write(zelk_datastore::GraphWriteWork work) {
  auto transaction = std::make_shared<Transaction>(this);
  std::exception_ptr failure;
  try {
    co_await work(transaction);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    graph->undo(transaction->journal);
    std::rethrow_exception(failure);
  }
}

zelk::aio::Task<zelk_datastore::TraversalResult> FakeGraphDataStore::traverse_graph(zelk::Json node_properties,
                                                                                   std::int64_t depth) {
  co_await enter({"traverse_graph", "", node_properties});
  co_return graph->traverse(node_properties, depth);
}

zelk::aio::Task<void> FakeGraphDataStore::close() {
  std::lock_guard guard(mutex_);
  ++closes_;
  open_ = false;
  co_return;
}

std::vector<FakeGraphDataStore::Call> FakeGraphDataStore::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<std::string> FakeGraphDataStore::statements() const {
  std::vector<std::string> out;
  for (const Call& call : calls()) {
    if (call.kind == "query") out.push_back(call.statement);
  }
  return out;
}

void FakeGraphDataStore::clear_calls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

int FakeGraphDataStore::closes() const {
  std::lock_guard guard(mutex_);
  return closes_;
}

int FakeGraphDataStore::reconnections() const {
  std::lock_guard guard(mutex_);
  return reconnections_;
}

}  // namespace zelk::testing
