#include <zelk_datastore/graph_data_store.hpp>

namespace zelk_datastore {

namespace {

// The store's own operations, as they are: nothing makes them one unit.
class DirectWrites final : public GraphWriteTransaction {
 public:
  explicit DirectWrites(BaseGraphDataStore& store) : store_(store) {}
  zelk::aio::Task<std::vector<GraphRow>> query(std::string query, zelk::Json parameters) override {
    return store_.query(std::move(query), std::move(parameters));
  }
  zelk::aio::Task<void> upsert_node(zelk_core::Node node) override { return store_.upsert_node(std::move(node)); }
  zelk::aio::Task<void> upsert_relationship(zelk_core::Edge edge) override {
    return store_.upsert_relationship(std::move(edge));
  }

 private:
  BaseGraphDataStore& store_;  // the caller of execute_write holds it while the work runs
};

zelk::aio::Task<void> run_directly(BaseGraphDataStore* store, GraphWriteWork work) {
  co_await work(std::make_shared<DirectWrites>(*store));
}

}  // namespace

zelk::aio::Task<void> BaseGraphDataStore::execute_write(GraphWriteWork work) { return run_directly(this, std::move(work)); }

}  // namespace zelk_datastore
