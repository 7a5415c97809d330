// Retention of the engine's SQLite history over many history rows in a database file: the
// backfill of rows written before retention existed, then a pass that deletes them all, each as
// the scheduled run does it (a worker connection, the engine's lock around every batch). While a
// pass runs, a writer thread keeps writing history rows through the engine, one committed row at
// a time, and the time each write takes is recorded: beside the same writes with no pass running,
// that is how long the engine's own writes wait for the pass.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/py/uuid.hpp>
#include "memory_maintenance/sqlite_history.hpp"

namespace {

namespace fs = std::filesystem;
namespace mm = zelk_memory::memory_maintenance;
using zelk::Value;
using zelk::py::DateTime;

// A private folder holding one history database, removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zelk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path path_;
};

// `rows` history rows as the engine writes them (UUID ids, texts of a few dozen bytes), written
// in one transaction before retention ever ran.
void fill(zelk::mem0::SQLiteManager& engine, std::int64_t rows) {
  std::lock_guard guard(engine._lock());
  auto& sql = engine.connection();
  sql.execute("BEGIN", {});
  for (std::int64_t i = 0; i < rows; ++i)
    sql.execute("INSERT INTO history (id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted) "
                "VALUES (?, ?, NULL, ?, 'ADD', ?, NULL, 0)",
                {Value(zelk::py::uuid4()), Value("m" + std::to_string(i)),
                 Value("The user likes green tea in the morning, fact " + std::to_string(i)),
                 Value("2025-01-01T00:00:00.000000+00:00")});
  sql.commit();
}

struct Latencies {
  std::vector<double> ms;
  double at(double quantile) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(quantile * static_cast<double>(ms.size())))];
  }
};

// Writes history rows through the engine, back to back, until `stop`; answers each write's time.
Latencies write_until(zelk::mem0::SQLiteManager& engine, const std::atomic<bool>& stop, int at_most = -1) {
  Latencies out;
  for (int i = 0; !stop && i != at_most; ++i) {
    const auto start = std::chrono::steady_clock::now();
    engine.add_history("w" + std::to_string(i), std::nullopt, "written during the pass", "ADD");
    out.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return out;
}

void report(benchmark::State& state, const std::string& prefix, Latencies latencies) {
  state.counters[prefix + "_writes"] = static_cast<double>(latencies.ms.size());
  state.counters[prefix + "_p50_ms"] = latencies.at(0.5);
  state.counters[prefix + "_p99_ms"] = latencies.at(0.99);
  state.counters[prefix + "_max_ms"] = latencies.at(1.0);
}

mm::Mem0SQLiteHistoryRetentionStore engine_store(const std::shared_ptr<zelk::mem0::SQLiteManager>& engine) {
  return mm::Mem0SQLiteHistoryRetentionStore(
      {.connection = mm::detail::sqlite_connection(
           std::shared_ptr<zelk::mem0::SqliteConnection>(engine, &engine->connection())),
       .lock = mm::detail::engine_connection_lock(engine),
       .database_path = engine->db_path()});
}

// One asynchronous pass, timed, with the engine writing beside it when `state.range(0)` is 1.
mm::SQLiteHistoryRetentionRunResult timed_pass(benchmark::State& state,
                                               const std::shared_ptr<zelk::mem0::SQLiteManager>& engine) {
  auto store = engine_store(engine);
  std::atomic<bool> done{false};
  Latencies during;
  std::thread writer;
  if (state.range(0) == 1) writer = std::thread([&] { during = write_until(*engine, done); });
  zelk::aio::EventLoop loop;
  const auto start = std::chrono::steady_clock::now();
  const auto result = loop.run_until_complete(store.run_async({.retention_days = 90}));
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  done = true;
  if (writer.joinable()) {
    writer.join();
    report(state, "engine_write_during_pass", std::move(during));
  }
  return result;
}

void BM_SQLiteHistoryBackfill(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder;
    auto engine = std::make_shared<zelk::mem0::SQLiteManager>((folder.path_ / "history.db").string());
    fill(*engine, state.range(1));
    if (state.range(0) == 1) {
      std::atomic<bool> never{false};
      report(state, "engine_write_alone", write_until(*engine, never, 1000));
    }
    const auto result = timed_pass(state, engine);
    state.counters["backfilled_rows"] = static_cast<double>(result.backfilled_history_rows);
    state.counters["backfill_batches"] = static_cast<double>(result.backfill_batches);
  }
}

void BM_SQLiteHistoryRetentionDelete(benchmark::State& state) {
  for (auto _ : state) {
    Folder folder;
    auto engine = std::make_shared<zelk::mem0::SQLiteManager>((folder.path_ / "history.db").string());
    fill(*engine, state.range(1));
    zelk::aio::EventLoop loop;
    auto backfill = engine_store(engine);
    loop.run_until_complete(backfill.run_async({.retention_days = 90}));
    {
      // Recorded a year ago: every row is due now, while the rows the writer adds are not.
      std::lock_guard guard(engine->_lock());
      engine->connection().execute(
          "UPDATE zelk_memory_history_lifecycle SET recorded_at = ?",
          {Value(mm::_format_sqlite_timestamp(DateTime::now_utc() - zelk::py::Microseconds(365LL * 86'400'000'000)))});
      engine->connection().commit();
    }
    const auto result = timed_pass(state, engine);
    state.counters["deleted_rows"] = static_cast<double>(result.deleted_history_rows);
    state.counters["deleted_batches"] = static_cast<double>(result.deleted_batches);
  }
}

// Arguments: 0 the pass alone, 1 with the engine writing beside it; the number of history rows.
BENCHMARK(BM_SQLiteHistoryBackfill)
    ->ArgNames({"writer", "rows"})
    ->ArgsProduct({{0, 1}, {1'000'000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteHistoryRetentionDelete)
    ->ArgNames({"writer", "rows"})
    ->ArgsProduct({{0, 1}, {200'000, 1'000'000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
