#pragma once
// Semantic dedupe of a store: the arguments of one pass, the interface the maintenance job runs,
// the duplicate-candidate strategy and the dedupe job.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <zelk_core/chunk.hpp>
#include <zelk/aio/event_loop.hpp>
#include "dedupe/semantic/helpers.hpp"
#include "dedupe/semantic/models.hpp"
#include "memory_maintenance/errors.hpp"

namespace zelk_memory::clients {
class BaseMemoryClient;
}
namespace zelk_memory::memory_maintenance {
class MemoryMaintenanceMutationCoordinator;
}
namespace zelk_memory::memory_maintenance::store {
class BaseMemoryMaintenanceStoreScanner;
}

namespace zelk_memory::dedupe::semantic {

struct SemanticMemoryDedupeRunArguments {
  double similarity_threshold = DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;                  // 0.0..1.0
  std::int64_t max_candidates_per_anchor = DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;  // at least 1
  std::int64_t max_target_memories = DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;  // at least 0; 0 streams
  std::int64_t lookback_days = DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;              // at least 0; 0 = whole store
  memory_maintenance::RenewLease renew_lease;                                   // before every unit of work
};

// A dedupe pass over the whole store (or its recent window). The pass validates its own
// arguments (zelk::ValueError) and raises MemoryMaintenanceLeaseLostError when the lease is lost.
class SemanticMemoryDedupePass {
 public:
  virtual ~SemanticMemoryDedupePass() = default;
  virtual zelk::aio::Task<SemanticMemoryDedupeRunResult> run(SemanticMemoryDedupeRunArguments arguments) = 0;
};

// How the duplicates of one anchor row are found, so that other ways (a model judge) can replace
// the search without touching the job.
class BaseSemanticMemoryDedupeStrategy {
 public:
  virtual ~BaseSemanticMemoryDedupeStrategy() = default;
  virtual zelk::aio::Task<std::vector<zelk_core::Chunk>> find_duplicate_candidates(
      clients::BaseMemoryClient& client, const SemanticMemoryDedupeTarget& target, const zelk_core::Chunk& anchor,
      double threshold, std::int64_t top_k) = 0;
};

// One thresholded semantic search of the anchor's text inside the partition (its user and agent,
// its one scope, its stored source and target), answered unchanged.
class EmbeddingSemanticMemoryDedupeStrategy final : public BaseSemanticMemoryDedupeStrategy {
 public:
  zelk::aio::Task<std::vector<zelk_core::Chunk>> find_duplicate_candidates(
      clients::BaseMemoryClient& client, const SemanticMemoryDedupeTarget& target, const zelk_core::Chunk& anchor,
      double threshold, std::int64_t top_k) override;
};

// The offline pass that merges near-identical memories inside each ownership partition. The store
// is read page by page in partition order; only the active partition is held (at most
// `max_target_memories` rows); each row is planned as an anchor whose duplicates are merged into a
// canonical row through the memory client, and the other rows deleted.
class SemanticMemoryDedupeJob final : public SemanticMemoryDedupePass {
 public:
  // Null `strategy`: the embedding search. Client, scanner and coordinator stay the caller's.
  SemanticMemoryDedupeJob(std::shared_ptr<clients::BaseMemoryClient> memory_client,
                          std::shared_ptr<memory_maintenance::store::BaseMemoryMaintenanceStoreScanner> scanner,
                          std::shared_ptr<BaseSemanticMemoryDedupeStrategy> strategy = nullptr,
                          bool retain_decisions = false,
                          std::shared_ptr<memory_maintenance::MemoryMaintenanceMutationCoordinator>
                              mutation_coordinator = nullptr);

  // zelk::ValueError for a refused argument (before anything is read or logged);
  // MemoryMaintenanceLeaseLostError when a renewal answers false; client, scanner, strategy and
  // coordinator errors pass through (changes already made stay).
  zelk::aio::Task<SemanticMemoryDedupeRunResult> run(SemanticMemoryDedupeRunArguments arguments) override;

  struct PartitionState;

 private:
  struct RunContext;
  zelk::aio::Task<void> _process_completed_partition(PartitionState& partition, RunContext& context);
  zelk::aio::Task<void> _plan_partition_memory(PartitionState& partition, const zelk_core::Chunk& memory,
                                               RunContext& context);
  zelk::aio::Task<SemanticMemoryDedupeDecision> _resolve_compatible_group(const SemanticMemoryDedupeTarget& target,
                                                                          std::vector<zelk_core::Chunk> group,
                                                                          std::optional<double> similarity_score);
  zelk::aio::Task<void> _synchronize_maintenance_mutations(std::vector<zelk_core::Chunk> updated,
                                                           std::vector<zelk_core::Chunk> deleted);
  void _append_decision(SemanticMemoryDedupeRunResult& result, SemanticMemoryDedupeDecision decision) const;

  std::shared_ptr<clients::BaseMemoryClient> client_;
  std::shared_ptr<memory_maintenance::store::BaseMemoryMaintenanceStoreScanner> scanner_;
  std::shared_ptr<BaseSemanticMemoryDedupeStrategy> strategy_;
  bool retain_decisions_;
  std::shared_ptr<memory_maintenance::MemoryMaintenanceMutationCoordinator> mutation_coordinator_;
};

}  // namespace zelk_memory::dedupe::semantic
