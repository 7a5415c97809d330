// The Elasticsearch maintenance store over 10,000 and 100,000 stored memories in 1,000 partitions:
// a full scan in pages of 100, and a retention pass (every tenth row stale: read again and deleted
// in batches of 100). The loopback Elasticsearch server runs in a child process, so that the peak
// memory measured here is the library's alone: it must stay bounded by the page size, not grow
// with the index. Counters: requests sent to the server, the server's own time, the rows seen,
// and how far this process's peak resident memory rose during the run.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/elasticsearch/client.hpp>
#include <zelk/json.hpp>
#include "clients/mem0/sdk/mem0_sdk_elasticsearch_config.hpp"
#include "memory_maintenance/retention.hpp"
#include "memory_maintenance/store/elasticsearch.hpp"
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/http_server.hpp>

#include "process_memory.hpp"

namespace {

namespace es = zelk::elasticsearch;
namespace mm = zelk_memory::memory_maintenance;
using zelk::Json;

constexpr int kPartitions = 1000;
constexpr int kMemories = 100000;  // seeded at the start
const std::string kCollection = "memories";

// ---- the server process ---------------------------------------------------------------------

void seed(zelk::testing::ElasticsearchServer& server, int memories) {
  es::Elasticsearch client({.hosts = {server.base_url()}});
  try {
    client.indices().delete_(kCollection);
  } catch (const es::NotFoundError&) {
  }
  client.indices().create(
      kCollection, {{"mappings",
                     {{"properties",
                       {{"metadata",
                         {{"type", "object"},
                          {"properties", zelk_memory::clients::mem0::sdk::DEFAULT_METADATA_MAPPING_PROPERTIES}}}}}}}});
  for (int i = 0; i < memories; ++i) {
    const int partition = i % kPartitions;
    const bool stale = i % 10 == 0;
    Json metadata = {{"data", "remembered fact number " + std::to_string(i)},
                     {"role", "user"},
                     {"source", "user" + std::to_string(100000 + partition)},
                     {"target", "agent"},
                     {"created_at", stale ? "2020-01-01T00:00:00+00:00" : "2099-01-01T00:00:00+00:00"},
                     {"hash", "h" + std::to_string(i)},
                     {"user_id", "user" + std::to_string(100000 + partition)},
                     {"agent_id", "agent"}};
    server.write_document(kCollection, "m" + std::to_string(i), {{"metadata", std::move(metadata)}}, false);
  }
  server.refresh_all();
  server.clear_requests();
}

struct ServerProcess {
  pid_t pid = -1;
  int keep_alive = -1;  // the child runs until this pipe closes
  std::string es_url;
  std::string control_url;
};

// Forked before any thread exists. The child seeds the store and serves it, with a control
// server beside it: /stats (requests and the server's time since the last reset), /reset (clears
// both), /reseed?memories=N (a store of N memories).
ServerProcess start_server_process() {
  int ready[2], keep[2];
  if (pipe(ready) != 0 || pipe(keep) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(keep[1]);
    zelk::testing::ElasticsearchServer server({.periodic_refresh = false});
    double handler_base = 0;
    zelk::testing::HttpServer control([&](const zelk::testing::HttpRequest& request) {
      if (request.path == "/reseed") seed(server, std::stoi(request.query_value("memories").value_or("100000")));
      if (request.path == "/reset" || request.path == "/reseed") {
        server.clear_requests();
        handler_base = server.http().handler_seconds();
      }
      return zelk::testing::HttpResponse::json(
          {{"requests", server.requests().size()}, {"server_seconds", server.http().handler_seconds() - handler_base}});
    });
    seed(server, kMemories);
    const std::string line = server.base_url() + " " + control.base_url() + "\n";
    if (write(ready[1], line.data(), line.size()) < 0) _exit(1);
    char byte;
    while (read(keep[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(keep[0]);
  std::string line;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') line += c;
  close(ready[0]);
  ServerProcess process{pid, keep[1], line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)};
  return process;
}

ServerProcess& server_process() {
  static ServerProcess process;  // started by main() before anything else
  return process;
}

Json control(const std::string& path, zelk::http::QueryParams params = {}) {
  es::Elasticsearch client({.hosts = {server_process().control_url}});
  return client.perform_request({.method = "POST", .path = path, .params = std::move(params)}).body;
}

// The store holds `memories` rows, as seeded.
void reseed(std::int64_t memories) {
  control("/reseed", {{"memories", std::to_string(memories)}});
}

// ---- measuring ------------------------------------------------------------------------------

using zelk::bench::reset_peak;
using zelk::bench::status_kb;

std::shared_ptr<mm::store::ElasticsearchMemoryMaintenanceScanner> make_scanner() {
  return std::make_shared<mm::store::ElasticsearchMemoryMaintenanceScanner>(
      mm::store::read_elasticsearch_maintenance_connection(zelk::ValueMap{
          {"provider", "elasticsearch"},
          {"config", zelk::ValueMap{{"host", server_process().es_url}, {"collection_name", kCollection}}}}));
}

void report(benchmark::State& state, long before_kb, const Json& stats) {
  state.counters["memories"] = static_cast<double>(state.range(0));
  state.counters["requests"] = stats["requests"].get<double>();
  state.counters["server_s"] = stats["server_seconds"].get<double>();
  state.counters["peak_growth_kb"] = static_cast<double>(status_kb("VmHWM") - before_kb);
}

void BM_FullScan(benchmark::State& state) {
  std::int64_t rows = 0;
  Json stats;
  long before = 0;
  reseed(state.range(0));
  for (auto _ : state) {
    auto scanner = make_scanner();
    zelk::aio::EventLoop loop;
    control("/reset");
    reset_peak();
    before = status_kb("VmRSS");
    rows = loop.run_until_complete([](auto scanner) -> zelk::aio::Task<std::int64_t> {
      std::int64_t seen = 0;
      for (std::int64_t page = 1;; ++page) {
        auto chunk = co_await scanner->scan_page(page, mm::detail::RETENTION_SCAN_PAGE_SIZE, std::nullopt);
        if (chunk.empty()) break;
        seen += static_cast<std::int64_t>(chunk.size());
      }
      co_await scanner->close();
      co_return seen;
    }(scanner));
    state.PauseTiming();
    stats = control("/stats");
    state.ResumeTiming();
  }
  report(state, before, stats);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FullScan)->Arg(10000)->Arg(kMemories)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RetentionPass(benchmark::State& state) {
  mm::MemoryRetentionRunResult result;
  Json stats;
  long before = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reseed(state.range(0));
    auto scanner = make_scanner();
    zelk::aio::EventLoop loop;
    reset_peak();
    before = status_kb("VmRSS");
    state.ResumeTiming();
    result = loop.run_until_complete([](auto scanner) -> zelk::aio::Task<mm::MemoryRetentionRunResult> {
      mm::MemoryRetentionJob job(scanner);
      auto outcome = co_await job.run({.retention_days = 30});
      co_await scanner->close();
      co_return outcome;
    }(scanner));
    state.PauseTiming();
    stats = control("/stats");
    state.ResumeTiming();
  }
  report(state, before, stats);
  state.counters["scanned"] = static_cast<double>(result.scanned_memories);
  state.counters["deleted"] = static_cast<double>(result.deleted_memories);
}
BENCHMARK(BM_RetentionPass)->Arg(10000)->Arg(kMemories)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  server_process() = start_server_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(server_process().keep_alive);
  int status = 0;
  waitpid(server_process().pid, &status, 0);
  return 0;
}
