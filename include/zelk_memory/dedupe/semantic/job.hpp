#pragma once
// One semantic-dedupe pass over a store, as the maintenance job runs it: the arguments of a pass
// and the interface a dedupe job offers the maintenance job.
#include <cstdint>
#include <zelk/aio/task.hpp>
#include <zelk_memory/dedupe/semantic/helpers.hpp>
#include <zelk_memory/dedupe/semantic/models.hpp>
#include <zelk_memory/memory_maintenance/errors.hpp>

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

}  // namespace zelk_memory::dedupe::semantic
