#pragma once
// The knowledge client on a graph data store. It writes each contribution (the graph extracted
// from one memory row) as nodes under storage identifiers scoped by user and node type, keeps on
// every node and relationship the list of contributions that own it, detaches a contribution on
// replace and delete (deleting what no owner holds any more), and turns traversals from seeds
// into knowledge facts of the requested owner.
//
//   auto store = std::make_shared<zelk_datastore::Neo4jGraphDataStore>(...);
//   GraphDataStoreKnowledgeClient client(store, {.store_uri = "neo4j://graph:7687"});
//   co_await client.upsert_contribution(contribution);
//   auto facts = co_await client.traverse(seeds, {.user_id = "u1", .top_k = 5});
//   co_await client.aclose();
//
// Writes of ownership are read-modify-write, so each upsert, replace and delete is one unit of
// writes on the store (execute_write: one transaction on Neo4j) that first locks the nodes it
// will touch (the end nodes of its relationships too), then reads their owners, merges and
// writes: writers in other processes, or on another spelling of the server's address, wait for
// each other on those locks and never drop each other's ownership, and a failed change leaves
// nothing of itself behind. Clients of the same store URI in the process also take turns (one
// asynchronous lock per store URI, or per store object when no URI is given), which only spares
// them each other's waits on the server. Traversals run freely. Store errors reach the caller
// unchanged, after the unit is rolled back.
//
// The store is released when the event loop of the first operation closes, or by aclose(),
// whichever comes first; an operation after that (on any loop) uses the store again and ties its
// release to that loop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/graph_data_store.hpp>
#include "knowledge/contracts/base.hpp"

namespace zelk_memory::knowledge::stores {

using contracts::TraverseOptions;
using models::GraphContribution;
using models::KnowledgeDeleteTarget;
using models::KnowledgeFact;
using models::KnowledgeSeed;

struct GraphDataStoreKnowledgeClientOptions {
  // The URI the store was opened with: clients of one URI in the process take turns.
  std::optional<std::string> store_uri;
};

class GraphDataStoreKnowledgeClient : public contracts::BaseKnowledgeClient {
 public:
  // zelk::AttributeError "graph_data_store must expose a callable query method" for no store.
  explicit GraphDataStoreKnowledgeClient(std::shared_ptr<zelk_datastore::BaseGraphDataStore> graph_data_store,
                                         GraphDataStoreKnowledgeClientOptions options = {});
  ~GraphDataStoreKnowledgeClient() override;

  zelk::aio::Task<void> upsert_contribution(GraphContribution contribution) override;
  zelk::aio::Task<void> replace_contribution(GraphContribution contribution) override;
  zelk::aio::Task<void> delete_contribution(KnowledgeDeleteTarget target) override;
  // Facts of each seed's neighbourhood, seeds in order, each meaning once; then the owner and
  // metadata filters and the cut to top_k. With a user, no fact carries a record (or an endpoint
  // name) that another user contributed.
  zelk::aio::Task<std::vector<KnowledgeFact>> traverse(std::vector<KnowledgeSeed> seeds,
                                                       TraverseOptions options = {}) override;

  // Closes the store now unless it is already released; later calls do nothing until the next
  // operation uses the store again.
  zelk::aio::Task<void> aclose();
  // aclose().
  zelk::aio::Task<void> close() override { return aclose(); }

  const std::shared_ptr<zelk_datastore::BaseGraphDataStore>& graph_data_store() const noexcept;

  struct State;  // shared with running operations and the loop-close release

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelk_memory::knowledge::stores
