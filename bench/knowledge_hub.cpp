// A knowledge search that seeds a hub: one user whose memories name N people working at one
// company, searched from the company through the knowledge client, the Neo4j graph data store
// and Bolt against the loopback Neo4j server. The hub's owner lists grow with N and the answer
// carries the hub once per path, so the client must read each node once. CPU time is the
// client's (the server runs on its own thread); "peak_rise_kb" is how far the searches raise the
// process's peak memory, the server's included.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include "knowledge/stores.hpp"
#include <zelk_testing/neo4j_server.hpp>

#include "process_memory.hpp"

namespace {

using zelk::Json;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeSeed;
using zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient;

struct Hub {
  zelk::testing::Neo4jServer server;
  std::shared_ptr<zelk_datastore::Neo4jGraphDataStore> store =
      std::make_shared<zelk_datastore::Neo4jGraphDataStore>(server.uri(), "neo4j", "zelk-test", 2);
  GraphDataStoreKnowledgeClient client{store, {.store_uri = server.uri()}};
  zelk::aio::EventLoop loop;

  explicit Hub(int degree) {
    for (int i = 0; i < degree; ++i) {
      const std::string person = "Person " + std::to_string(i);
      loop.run_until_complete(client.upsert_contribution(GraphContribution(
          {.source_id = "kg-memory-row:m" + std::to_string(i),
           .user_id = "u1",
           .agent_id = "assistant",
           .nodes = {{.id = person, .type = "Person", .metadata = std::nullopt},
                     {.id = "Acme", .type = "Company", .metadata = std::nullopt}},
           .edges = {{.id = "e", .type = "WORKS_AT", .source_id = person, .target_id = "Acme", .metadata = std::nullopt}}})));
    }
  }
  ~Hub() { loop.close(); }

  std::size_t search() {
    Json matcher = {{"name", "Acme"}, {"graph_namespace", "memory"}};
    auto facts = loop.run_until_complete(
        client.traverse({KnowledgeSeed({.node_properties = matcher, .seed_text = "acme"})}, {.user_id = "u1"}));
    return facts.size();
  }
};

// Built once per degree and left to the end of the process: the store's pools are statics
// that may go before a static hub would.
Hub& hub(int degree) {
  static auto& built = *new std::map<int, std::unique_ptr<Hub>>;
  auto& slot = built[degree];
  if (!slot) slot = std::make_unique<Hub>(degree);
  return *slot;
}

void BM_HubSearch(benchmark::State& state) {
  Hub& h = hub(static_cast<int>(state.range(0)));
  if (h.search() != 10) state.SkipWithError("the search did not answer its ten facts");
  zelk::bench::reset_peak();
  const long before = zelk::bench::status_kb("VmRSS");
  for (auto _ : state) benchmark::DoNotOptimize(h.search());
  state.counters["peak_rise_kb"] = static_cast<double>(zelk::bench::status_kb("VmHWM") - before);
}
BENCHMARK(BM_HubSearch)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
