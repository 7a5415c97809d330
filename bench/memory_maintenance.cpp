// Retention and semantic dedupe over 100,000 stored memories in 1,000 partitions. The store is
// generated page by page (nothing of it is held), so the peak memory the run adds reflects what
// the jobs keep: one page, one delete batch, one partition's buffer.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_memory/memory_client.hpp>
#include "dedupe/semantic/job.hpp"
#include "memory_maintenance/retention.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace {

namespace mm = zelk_memory::memory_maintenance;
namespace cl = zelk_memory::clients;
using zelk_core::Chunk;

constexpr std::int64_t kPartitions = 1000;
constexpr std::int64_t kPerPartition = 100;
constexpr std::int64_t kMemories = kPartitions * kPerPartition;

std::string user_of(std::int64_t partition) { return "user" + std::to_string(100000 + partition); }

// Row `index` of the store, in partition order. Half of a partition's texts repeat the other half.
Chunk make_row(std::int64_t index) {
  const std::int64_t partition = index / kPerPartition;
  const std::int64_t slot = index % kPerPartition;
  Chunk row{.id = "m" + std::to_string(index), .content = "topic" + std::to_string(slot % 50) + " fact"};
  row.metadata = zelk::Json{{"role", "user"},
                            {"source", user_of(partition)},
                            {"target", "agent"},
                            {"created_at", slot % 100 == 0 ? "2020-01-01T00:00:00Z" : "2030-01-01T00:00:00Z"}};
  return row;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class GeneratedScanner : public mm::store::BaseMemoryMaintenanceStoreScanner, private mm::store::RetentionCandidateDeleter {
 public:
  zelk::aio::Task<std::vector<Chunk>> scan_page(std::int64_t page, std::int64_t page_size,
                                                std::optional<zelk::py::DateTime>) override {
    std::vector<Chunk> rows;
    for (std::int64_t i = (page - 1) * page_size; i < page * page_size && i < kMemories; ++i) rows.push_back(make_row(i));
    co_return rows;
  }
  mm::store::RetentionCandidateDeleter* retention_candidate_deleter() noexcept override { return this; }
  std::string type_name() const override { return "GeneratedScanner"; }

 private:
  zelk::aio::Task<mm::store::RetentionDeleteResult> delete_retention_candidates(std::vector<Chunk> candidates,
                                                                                zelk::py::DateTime) override {
    mm::store::RetentionDeleteResult::Fields out;
    for (const auto& row : candidates) out.deleted_ids.insert(row.id);
    co_return mm::store::RetentionDeleteResult(std::move(out));
  }
};

// Search answers the partition's rows whose first word is the query's; deletes are remembered.
class GeneratedClient : public cl::BaseMemoryClient {
 public:
  zelk::aio::Task<std::vector<Chunk>> add(std::string, std::string, cl::AddOptions) override { co_return std::vector<Chunk>{}; }
  zelk::aio::Task<std::vector<Chunk>> search(std::string query, cl::SearchOptions options) override {
    const std::int64_t partition = std::stoll(options.user_id->substr(4)) - 100000;
    const std::string word = query.substr(0, query.find(' '));
    std::vector<Chunk> hits;
    for (std::int64_t slot = 0; slot < kPerPartition; ++slot) {
      Chunk row = make_row(partition * kPerPartition + slot);
      if (deleted_.contains(row.id) || row.content.substr(0, row.content.find(' ')) != word) continue;
      row.score = 0.9;
      hits.push_back(std::move(row));
      if (static_cast<std::int64_t>(hits.size()) >= options.top_k.value_or(10)) break;
    }
    co_return hits;
  }
  zelk::aio::Task<std::vector<Chunk>> list_memories(cl::ListMemoriesOptions) override { co_return std::vector<Chunk>{}; }
  zelk::aio::Task<std::vector<Chunk>> delete_(cl::DeleteOptions options) override {
    std::vector<Chunk> out;
    for (const auto& id : *options.memory_ids) {
      if (deleted_.insert(id).second) out.push_back(Chunk{.id = id});
    }
    co_return out;
  }
  zelk::aio::Task<std::vector<Chunk>> delete_by_user_query(std::string, cl::DeleteByUserQueryOptions) override {
    co_return std::vector<Chunk>{};
  }
  zelk::aio::Task<std::optional<Chunk>> update(std::string memory_id, cl::UpdateOptions options) override {
    co_return Chunk{.id = memory_id, .content = options.new_content.value_or("")};
  }

 private:
  std::set<std::string> deleted_;
};

void BM_Retention(benchmark::State& state) {
  const long before = peak_rss_kb();
  std::int64_t deleted = 0;
  for (auto _ : state) {
    mm::MemoryRetentionJob job(std::make_shared<GeneratedScanner>());
    zelk::aio::EventLoop loop;
    deleted = loop.run_until_complete(job.run()).deleted_memories;
  }
  state.counters["memories"] = static_cast<double>(kMemories);
  state.counters["deleted"] = static_cast<double>(deleted);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_Retention)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Dedupe(benchmark::State& state) {
  const long before = peak_rss_kb();
  std::int64_t deleted = 0;
  for (auto _ : state) {
    zelk_memory::dedupe::semantic::SemanticMemoryDedupeJob job(std::make_shared<GeneratedClient>(),
                                                               std::make_shared<GeneratedScanner>());
    zelk::aio::EventLoop loop;
    deleted = loop.run_until_complete(job.run({.max_target_memories = state.range(0), .lookback_days = 0}))
                  .deleted_memories;
  }
  state.counters["memories"] = static_cast<double>(kMemories);
  state.counters["deleted"] = static_cast<double>(deleted);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - before);
}
BENCHMARK(BM_Dedupe)->Arg(5000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
