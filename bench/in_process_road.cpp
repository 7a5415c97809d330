// The in-process road through MemoryManager: verbatim add, search and list against the loopback
// Elasticsearch server and model stand-in. `server_ms` is the time the two servers spent
// answering per iteration; `library_ms` the rest of the iteration (library, engine, transport).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;

struct World {
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  std::unique_ptr<MemoryManager> manager;
  aio::EventLoop loop;

  World() {
    zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
    // The store's `embedding_model_dims` and the embedding provider's `embedding_dims` are both
    // 64, so the stored vectors fit the store.
    builder.set_provider_config("memory_store", "elasticsearch",
                                ValueMap{{"host", es.base_url()}, {"collection_name", "bench"},
                                         {"embedding_model_dims", 64}});
    builder.set_provider_config("embedding", "openai",
                                ValueMap{{"model", "e"}, {"api_key", "test-key"}, {"embedding_dims", 64},
                                         {"openai_base_url", models.base_url()}});
    builder.set_provider_config("llm", "openai",
                                ValueMap{{"model", "m"}, {"api_key", "test-key"}, {"openai_base_url", models.base_url()}});
    builder.conversation_store_path(":memory:");
    manager = std::make_unique<MemoryManager>(zelk_memory::memory_manager::MemoryManagerOptions{.config = builder.build()});
    // Users come from `i % 4`, so each of `user-0` to `user-3` starts with 50 memories.
    for (int i = 0; i < 200; ++i) add(i);
  }
  ~World() { loop.close(); }

  void add(int i) {
    loop.run_until_complete(manager->add(
        "user-" + std::to_string(i % 4), "agent",
        {.messages = std::vector{Message::user("memory text number " + std::to_string(i))}, .infer = false}));
  }
  // Both counters only grow, so `measure` reads them before and after each operation and keeps the
  // difference.
  double server_seconds() { return es.http().handler_seconds() + models.http().handler_seconds(); }
};

World& world() {
  static World instance;
  return instance;
}

template <class Op>
void measure(benchmark::State& state, Op op) {
  World& w = world();
  double server = 0;
  double total = 0;
  for (auto _ : state) {
    const double server_before = w.server_seconds();
    const auto started = std::chrono::steady_clock::now();
    op(w);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Server time is the growth of both handler clocks during the operation; `library_ms` is the
    // wall time minus this, so whatever runs in the servers counts only under `server_ms`.
    server += w.server_seconds() - server_before;
  }
  // Both counters are averages per iteration: totals divided by the iteration count.
  const double n = static_cast<double>(state.iterations());
  state.counters["server_ms"] = server / n * 1e3;
  state.counters["library_ms"] = (total - server) / n * 1e3;
}

void BM_AddVerbatim(benchmark::State& state) {
  // Numbering starts at 1000 so that the timed adds get texts other than the 200 seeded ones;
  // users still rotate by `i % 4`.
  int i = 1000;
  measure(state, [&](World& w) { w.add(i++); });
}
BENCHMARK(BM_AddVerbatim)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  measure(state, [](World& w) {
    // `user-1` holds a quarter of the stored memories, and the search keeps the ten best of them.
    auto found = w.loop.run_until_complete(w.manager->search("memory text", {.user_id = "user-1", .agent_id = "agent", .top_k = 10}));
    benchmark::DoNotOptimize(found);
  });
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  measure(state, [](World& w) {
    auto listed = w.loop.run_until_complete(w.manager->list_memories({.user_id = "user-2", .agent_id = "agent"}));
    benchmark::DoNotOptimize(listed);
  });
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
