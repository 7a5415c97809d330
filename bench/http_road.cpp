// The HTTP road (MemoryManager over Mem0Client on the self-hosted stand-in, 1000 memories) side
// by side with a raw replay of the very requests it made, on the same server in the same run.
// The replay sends each recorded request again through the HTTP client and decodes the answer.
//
// Per operation, in microseconds of the calling thread's CPU time (the server runs on threads
// of its own): `lib_cpu_us` the library, `raw_cpu_us` the replay's transfer, `raw_parse_cpu_us`
// transfer plus decoding; `ratio_raw_parse` = lib / (transfer + decoding). Latencies `*_p50_ms`
// and `*_p99_ms` are wall times. The peak benchmarks answer every request with one 6 MB or
// 60 MB answer of empty rows and report how far the process's peak resident memory rose during
// one operation, beside the answer's size and a raw request plus decoding of the same answer.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/http/client.hpp>
#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/clients/mem0/http/mem0_client.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/mem0_self_hosted_server.hpp>
#include <zelk_testing/memory_manager_access.hpp>

#include "process_memory.hpp"

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;
using zelk::testing::HttpRequest;

// Every operation and every seeded memory belongs to this one user and agent pair.
constexpr const char* kUser = "bench-user";
constexpr const char* kAgent = "bench-agent";
constexpr int kMemories = 1000;

// Counts only the calling thread's CPU time, so server work on its own threads stays out; 2 s plus
// 500,000,000 ns gives 2.5.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The steady clock never goes back, so differences of these readings are wall durations; the
// absolute value means nothing.
double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using zelk::bench::reset_peak;
using zelk::bench::status_kb;

// The key must match the one `Road`'s server is built with, or the server would turn the requests
// away.
std::shared_ptr<zelk_memory::clients::mem0::http::Mem0Client> make_client(const std::string& host) {
  return std::make_shared<zelk_memory::clients::mem0::http::Mem0Client>(
      zelk_memory::clients::mem0::http::Mem0ClientOptions{.api_key = "bench-key", .host = host});
}

// Sends the recorded requests again, one after the other, through a client of its own.
struct Replay {
  // A client of its own, so the replay shares no connections or state with the library's client.
  zelk::http::Client http;
  explicit Replay(const std::string& base_url) : http({.base_url = base_url}) {}

  struct Cost {
    double transfer_cpu = 0;
    double parse_cpu = 0;
    double wall = 0;
  };

  aio::Task<Cost> run(std::vector<HttpRequest> requests) {
    Cost cost;
    const double started = wall_seconds();
    for (auto& recorded : requests) {
      zelk::http::Request request{.method = recorded.method, .path = recorded.path, .params = recorded.query};
      for (const auto& [name, value] : recorded.headers) {
        std::string lower = name;
        // Header names are compared in lower case; `host`, `content-length` and `connection` are
        // dropped so the replay client sets them for its own connection and body.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "host" && lower != "content-length" && lower != "connection") request.headers.set(name, value);
      }
      // A body is attached only when one was recorded, so recorded GETs go out without one.
      if (!recorded.body.empty()) request.body = recorded.body;
      double cpu = thread_cpu_seconds();
      zelk::http::Response response = co_await http.request(std::move(request));
      const double sent = thread_cpu_seconds();
      // The transfer share covers sending the request and receiving the response; decoding is
      // timed apart just below.
      cost.transfer_cpu += sent - cpu;
      Json decoded = response.json();
      benchmark::DoNotOptimize(decoded);
      cost.parse_cpu += thread_cpu_seconds() - sent;
    }
    // The wall time spans every request, transfer and decoding together.
    cost.wall = wall_seconds() - started;
    co_return cost;
  }
};

// Built once by `road()`: a self-hosted server with 1,000 memories, the library's path to it, and
// a replay against the same server.
struct Road {
  zelk::testing::Mem0SelfHostedServer server{{.api_key = "bench-key"}};
  aio::EventLoop loop;
  std::shared_ptr<zelk_memory::clients::mem0::http::Mem0Client> client = make_client(server.base_url());
  std::unique_ptr<MemoryManager> manager = zelk::testing::MemoryManagerTestAccess::with_client(client);
  Replay replay{server.base_url()};
  std::vector<std::string> ids;

  Road() {
    const char* topics[] = {"tea", "coffee", "music", "travel", "books", "sport", "cooking", "garden"};
    for (int i = 0; i < kMemories; ++i) {
      // The two topics are `i % 8` and `(i / 8) % 8`; for example `i = 10` gives "music and
      // coffee".
      std::string text = "memory " + std::to_string(i) + " about " + topics[i % 8] + " and " + topics[(i / 8) % 8] +
                         " kept for the benchmark with a few more words";
      auto kept = loop.run_until_complete(manager->add(
          kUser, kAgent,
          {.messages = std::vector{Message::user(text)}, .infer = false, .is_important = i % 16 == 0}));
      for (const auto& chunk : kept) ids.push_back(chunk.id);
    }
  }
  ~Road() { loop.close(); }

  // Adds one memory as the target of an update or delete, so no two iterations change the same
  // row; gives an empty id when the add kept nothing.
  std::string fresh_memory() {
    auto kept = loop.run_until_complete(
        manager->add(kUser, kAgent, {.messages = std::vector{Message::user("a memory to change")}, .infer = false}));
    return kept.empty() ? std::string() : kept.front().id;
  }
};

Road& road() {
  static Road instance;
  return instance;
}

// Nearest rank with rounding: the index is `share * (n - 1) + 0.5`, truncated; for 200 values,
// 0.99 gives 197.51, so index 197, and 0.5 gives index 100.
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One operation of the library; `prepare` runs untimed before it (a memory to update or delete).
using Operation = std::function<aio::Task<void>(Road&, const std::string& prepared)>;

// Each iteration runs an untimed `prepare` and clears the server's log, times the library
// operation in thread CPU and wall time, then replays untimed exactly the requests that operation
// made.
void side_by_side(benchmark::State& state, Operation operation, std::function<std::string(Road&)> prepare = {}) {
  Road& r = road();
  std::vector<double> lib_wall, raw_wall;
  double lib_cpu = 0, raw_cpu = 0, parse_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string prepared = prepare ? prepare(r) : std::string();
    // Cleared after `prepare`, so the add that made the target is not replayed as part of the
    // operation.
    r.server.http().clear_requests();
    state.ResumeTiming();
    const double wall = wall_seconds();
    const double cpu = thread_cpu_seconds();
    r.loop.run_until_complete(operation(r, prepared));
    lib_cpu += thread_cpu_seconds() - cpu;
    lib_wall.push_back(wall_seconds() - wall);
    state.PauseTiming();
    // The replay runs while timing is paused, so the benchmark's own time covers the library
    // alone.
    auto cost = r.loop.run_until_complete(r.replay.run(r.server.requests()));
    raw_cpu += cost.transfer_cpu;
    parse_cpu += cost.parse_cpu;
    raw_wall.push_back(cost.wall);
    state.ResumeTiming();
  }
  // The CPU counters are averages per operation; both ratios are taken from the totals.
  const double n = static_cast<double>(state.iterations());
  state.counters["lib_cpu_us"] = lib_cpu / n * 1e6;
  state.counters["raw_cpu_us"] = raw_cpu / n * 1e6;
  state.counters["raw_parse_cpu_us"] = (raw_cpu + parse_cpu) / n * 1e6;
  // `ratio_raw` compares the library with the transfer alone, without decoding.
  state.counters["ratio_raw"] = lib_cpu / raw_cpu;
  state.counters["ratio_raw_parse"] = lib_cpu / (raw_cpu + parse_cpu);
  state.counters["lib_p50_ms"] = percentile(lib_wall, 0.5) * 1e3;
  state.counters["lib_p99_ms"] = percentile(lib_wall, 0.99) * 1e3;
  state.counters["raw_p50_ms"] = percentile(raw_wall, 0.5) * 1e3;
  state.counters["raw_p99_ms"] = percentile(raw_wall, 0.99) * 1e3;
}

aio::Task<void> search(Road& r, bool include_important) {
  auto found = co_await r.manager->search(
      "tea music", {.user_id = kUser, .agent_id = kAgent, .top_k = 60, .include_important = include_important});
  benchmark::DoNotOptimize(found);
}

void BM_Search(benchmark::State& state) {
  side_by_side(state, [](Road& r, const std::string&) { return search(r, false); });
}
BENCHMARK(BM_Search)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SearchWithImportant(benchmark::State& state) {
  side_by_side(state, [](Road& r, const std::string&) { return search(r, true); });
}
BENCHMARK(BM_SearchWithImportant)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_List(benchmark::State& state) {
  side_by_side(state, [](Road& r, const std::string&) -> aio::Task<void> {
    auto listed = co_await r.manager->list_memories({.user_id = kUser, .agent_id = kAgent, .page = 3, .page_size = 85});
    benchmark::DoNotOptimize(listed);
  });
}
BENCHMARK(BM_List)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_Add(benchmark::State& state) {
  side_by_side(state, [](Road& r, const std::string&) -> aio::Task<void> {
    auto kept = co_await r.manager->add(
        kUser, kAgent, {.messages = std::vector{Message::user("I like green tea in the morning")}, .infer = false});
    benchmark::DoNotOptimize(kept);
  });
}
BENCHMARK(BM_Add)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_Update(benchmark::State& state) {
  side_by_side(
      state,
      [](Road& r, const std::string& id) -> aio::Task<void> {
        auto updated =
            co_await r.manager->update(id, {.new_content = "a changed memory", .user_id = kUser, .agent_id = kAgent});
        benchmark::DoNotOptimize(updated);
      },
      [](Road& r) { return r.fresh_memory(); });
}
// Fewer iterations here, since each one first adds a target memory.
BENCHMARK(BM_Update)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Delete(benchmark::State& state) {
  side_by_side(
      state,
      [](Road& r, const std::string& id) -> aio::Task<void> {
        auto deleted = co_await r.manager->delete_(
            {.memory_ids = std::vector<std::string>{id}, .user_id = kUser, .agent_id = kAgent});
        benchmark::DoNotOptimize(deleted);
      },
      [](Road& r) { return r.fresh_memory(); });
}
BENCHMARK(BM_Delete)->Iterations(30)->Unit(benchmark::kMillisecond);

// ---- peak memory of one huge answer ----

// `{"results":[{},{},...]}` of about `bytes` bytes.
std::shared_ptr<const std::string> empty_rows_answer(std::size_t bytes) {
  // Appends `"{},"` until the size reaches `bytes`, then turns the last comma into `]` and adds
  // `}`; for 20 bytes the 12-byte prefix grows to 15, 18 and 21, and the result is 22 bytes.
  auto body = std::make_shared<std::string>("{\"results\":[");
  // The last append can overshoot `bytes` by up to two characters, and the closing brace adds one
  // more, so 16 bytes of headroom avoid a reallocation.
  body->reserve(bytes + 16);
  while (body->size() < bytes) *body += "{},";
  body->back() = ']';
  *body += "}";
  return body;
}

// A server that answers every request with whatever body is current; `answer` swaps the body under
// the mutex, because the handler runs on the server's threads.
struct HugeAnswers {
  std::mutex mutex;
  // Starts with an empty result list, so the set-up call in the constructor gets a small answer.
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>(R"({"results":[]})");
  zelk::testing::HttpServer server{[this](const HttpRequest&) {
    zelk::testing::HttpResponse response;
    response.headers.set("Content-Type", "application/json");
    std::lock_guard lock(mutex);
    // Each request gets a copy of the current body.
    response.body = *body;
    return response;
  }};

  void answer(std::shared_ptr<const std::string> next) {
    std::lock_guard lock(mutex);
    body = std::move(next);
  }
  aio::EventLoop loop;
  std::shared_ptr<zelk_memory::clients::mem0::http::Mem0Client> client = make_client(server.base_url());
  std::unique_ptr<MemoryManager> manager = zelk::testing::MemoryManagerTestAccess::with_client(client);
  // The replay goes to the same server and so receives the same huge answer.
  Replay replay{server.base_url()};

  HugeAnswers() {
    // The client's one-time set-up runs here, on a small answer.
    loop.run_until_complete(manager->list_memories({.user_id = kUser}));
  }
  ~HugeAnswers() { loop.close(); }
};

HugeAnswers& huge() {
  static HugeAnswers instance;
  return instance;
}

// op in the benchmark's name: 0 raw request and decoding, 1 search, 2 list, 3 add.
enum class PeakOperation { raw, search, list, add };

void BM_PeakMemory(benchmark::State& state) {
  HugeAnswers& h = huge();
  // Megabytes here are decimal: 6 becomes 6,000,000 bytes.
  const auto megabytes = static_cast<std::size_t>(state.range(0));
  const auto operation = static_cast<PeakOperation>(state.range(1));
  // The huge body is set before the loop and the small one restored after it.
  h.answer(empty_rows_answer(megabytes * 1000 * 1000));
  long growth_kb = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    // Resetting the peak and then reading the current resident size makes `VmHWM - before` the
    // rise during this one operation.
    reset_peak();
    const long before = status_kb("VmRSS");
    switch (operation) {
      case PeakOperation::search:
        // `records` keeps the number of rows the library made out of the answer.
        records = h.loop.run_until_complete(h.manager->search("tea", {.user_id = kUser})).size();
        break;
      case PeakOperation::list:
        records = h.loop.run_until_complete(h.manager->list_memories({.user_id = kUser})).size();
        break;
      case PeakOperation::add:
        records = h.loop
                      .run_until_complete(h.manager->add(
                          kUser, kAgent, {.messages = std::vector{Message::user("tea")}, .infer = false}))
                      .size();
        break;
      case PeakOperation::raw: {
        // The raw case sends one GET with the same key the client was built with; `replay.run`
        // then decodes the answer too.
        HttpRequest request{.method = "GET", .path = "/memories"};
        request.headers.set("Authorization", "Token bench-key");
        h.loop.run_until_complete(h.replay.run({request}));
        break;
      }
    }
    growth_kb = std::max(growth_kb, status_kb("VmHWM") - before);
  }
  // Puts the small answer back, so later benchmarks and requests do not get the huge body.
  h.answer(std::make_shared<const std::string>(R"({"results":[]})"));
  state.counters["answer_mb"] = static_cast<double>(megabytes);
  // Divided by 1000 to match the decimal megabytes of `answer_mb`.
  state.counters["peak_growth_mb"] = static_cast<double>(growth_kb) / 1000.0;
  state.counters["records"] = static_cast<double>(records);
}
// An add answers one record per row, so a 60 MB answer of empty rows would make 20 million.
BENCHMARK(BM_PeakMemory)
    ->ArgsProduct({{6, 60},
                   {static_cast<int>(PeakOperation::raw), static_cast<int>(PeakOperation::search),
                    static_cast<int>(PeakOperation::list)}})
    ->Args({6, static_cast<int>(PeakOperation::add)})
    ->ArgNames({"answer_mb", "op"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
