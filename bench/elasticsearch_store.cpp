// kNN search and listing through ElasticsearchDB against the loopback Elasticsearch server,
// with the size of each answer body. No answer may carry a vector back.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include <zelk/aio/event_loop.hpp>
#include <zelk/elasticsearch/client.hpp>
#include "clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include <zelk_testing/elasticsearch_server.hpp>

namespace {

using zelk::Json;
using zelk_memory::clients::mem0::sdk::ElasticsearchDB;
using zelk_memory::clients::mem0::sdk::ElasticsearchStoreSettings;

// Each stored vector and the query have 256 components, and the store is built with
// `embedding_model_dims` of the same value, so the inserted vectors match its mapping.
constexpr int kDims = 256;
// Rows are spread over `user-0` to `user-3` by `i % 4`, so each of the four users holds 500 of the
// 2,000.
constexpr int kMemories = 2000;

// Built once through `world()` and shared by both benchmarks: one loopback server, the store under
// test, and a raw client on the same server that replays the store's requests.
struct World {
  zelk::testing::ElasticsearchServer server{{.periodic_refresh = false}};
  std::unique_ptr<ElasticsearchDB> store;
  std::unique_ptr<zelk::elasticsearch::Elasticsearch> raw;
  std::vector<double> query;
  zelk::aio::EventLoop loop;

  template <class T>
  T run(zelk::aio::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }

  World() {
    std::string url = server.base_url();
    // The store settings take host and port apart, so the base URL is split at its last colon; a
    // URL ending in `:9200` gives the port 9200 and everything before the colon as the host.
    std::size_t colon = url.rfind(':');
    store = std::make_unique<ElasticsearchDB>(ElasticsearchStoreSettings::from_options(
        {{"host", url.substr(0, colon)}, {"port", std::stoll(url.substr(colon + 1))}, {"collection_name", "bench"},
         {"embedding_model_dims", kDims}}));
    raw = std::make_unique<zelk::elasticsearch::Elasticsearch>(zelk::elasticsearch::ClientOptions{.hosts = {url}});
    // The fixed seed makes the same 2,000 vectors on every run, so answer sizes stay comparable
    // between runs.
    std::mt19937 random(7);
    std::normal_distribution<double> normal;
    std::vector<std::vector<double>> vectors;
    std::vector<Json> payloads;
    std::vector<std::string> ids;
    for (int i = 0; i < kMemories; ++i) {
      std::vector<double> v(kDims);
      for (double& x : v) x = normal(random);
      vectors.push_back(std::move(v));
      payloads.push_back({{"data", "memory text number " + std::to_string(i)},
                          {"user_id", "user-" + std::to_string(i % 4)},
                          {"agent_id", "agent"},
                          {"role", "user"},
                          {"created_at", "2024-01-01T00:00:00+00:00"}});
      ids.push_back("m" + std::to_string(i));
    }
    run(store->insert(vectors, payloads, ids));
    // The query is the first stored vector, `m0` of `user-0`; the kNN benchmark filters on
    // `user-1`, so the query's own row is outside the filtered set.
    query = vectors.front();
    // Drops the insert's requests, so a later `requests().back()` can only be a benchmark's
    // request.
    server.clear_requests();
  }

  // Replays the store's last request and answers the size of its answer body; fails the run when
  // a hit carries its vector back.
  double last_answer_bytes(benchmark::State& state) {
    // `back()` needs at least one recorded request; each caller runs one store call just before.
    auto requests = server.requests();
    server.clear_requests();
    const auto& last = requests.back();
    // Sending the same method, path and body again through the raw client yields the whole body
    // the server answered, which the store's parsed rows do not show.
    auto answer = raw->perform_request({.method = last.method, .path = last.path, .body = last.body});
    for (const Json& hit : answer.body["hits"]["hits"]) {
      if (hit.contains("_source") && hit["_source"].contains("vector")) state.SkipWithError("a vector was fetched");
    }
    // The size of the body serialized again, not the bytes that crossed the wire.
    return static_cast<double>(zelk::dump_json(answer.body).size());
  }
};

World& world() {
  static World instance;
  return instance;
}

void BM_KnnSearch(benchmark::State& state) {
  World& w = world();
  Json filters = {{"user_id", "user-1"}, {"agent_id", "agent"}};
  for (auto _ : state) {
    auto rows = w.run(w.store->search("q", w.query, std::nullopt, filters, state.range(0)));
    benchmark::DoNotOptimize(rows);
    // Clearing after every iteration keeps the recorded list from growing across thousands of
    // iterations.
    w.server.clear_requests();
  }
  // One more search after the loop, so that the last recorded request is a search with this run's
  // limit.
  w.run(w.store->search("q", w.query, std::nullopt, filters, state.range(0)));
  state.counters["answer_bytes"] = w.last_answer_bytes(state);
}
BENCHMARK(BM_KnnSearch)->Arg(5)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ListPage(benchmark::State& state) {
  World& w = world();
  // `user-2` holds 500 rows, so the largest limit, 500, can return all of them.
  Json filters = {{"user_id", "user-2"}};
  for (auto _ : state) {
    auto page = w.run(w.store->list(filters, std::nullopt, 0, state.range(0)));
    benchmark::DoNotOptimize(page);
    w.server.clear_requests();
  }
  w.run(w.store->list(filters, std::nullopt, 0, state.range(0)));
  state.counters["answer_bytes"] = w.last_answer_bytes(state);
}
BENCHMARK(BM_ListPage)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
