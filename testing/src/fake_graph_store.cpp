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

zelk::aio::Task<std::vector<zelk_datastore::GraphRow>> FakeGraphDataStore::query(std::string query,
                                                                                zelk::Json parameters) {
  Call call{"query", query, parameters};
  co_await enter(call);
  if (answer) {
    if (auto rows = answer(call)) co_return std::move(*rows);
  }
  co_return graph->run(query, parameters);
}

zelk::aio::Task<void> FakeGraphDataStore::upsert_node(zelk_core::Node node) {
  co_await enter({"upsert_node", node.id, node.metadata.value_or(nullptr)});
  graph->upsert_node(node);
}

zelk::aio::Task<void> FakeGraphDataStore::upsert_relationship(zelk_core::Edge edge) {
  co_await enter({"upsert_relationship", edge.source_id + " " + edge.type + " " + edge.target_id,
                  edge.metadata.value_or(nullptr)});
  graph->upsert_relationship(edge);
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
