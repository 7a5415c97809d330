#pragma once
// The records semantic dedupe hands around: the decision taken for one evaluated duplicate group
// and the counters of one dedupe run (the dedupe part of a maintenance run's result).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zelk_memory/enums.hpp>

namespace zelk_memory::dedupe::semantic {

inline constexpr std::string_view _EVENT_GROUP_MERGED = "dedupe_group_merged";
inline constexpr std::string_view _EVENT_GROUP_PARTIAL = "dedupe_group_partial";
inline constexpr std::string_view _EVENT_GROUP_SKIPPED = "dedupe_group_skipped";
inline constexpr std::string_view _EVENT_GROUP_SKIPPED_IMPORTANT = "dedupe_group_skipped_important";

// The outcome of one evaluated duplicate group. `group_memory_ids` names every row that took part;
// for destructive outcomes `deleted_memory_ids` is the authoritative list.
struct SemanticMemoryDedupeDecision {
  std::string event;
  enums::MemoryScope scope = enums::MemoryScope::USER;
  std::string user_id;
  std::string agent_id;
  std::optional<std::string> source;
  std::optional<std::string> target;
  std::vector<std::string> group_memory_ids;
  std::optional<std::string> canonical_candidate_id;
  std::optional<std::string> canonical_memory_id;
  std::vector<std::string> deleted_memory_ids;
  std::vector<std::string> failed_delete_memory_ids;
  std::vector<std::string> conflicting_metadata_keys;
  std::optional<std::string> reason;
  std::optional<double> similarity_score;
  bool updated = false;

  const std::vector<std::string>& memory_ids() const noexcept { return group_memory_ids; }
  friend bool operator==(const SemanticMemoryDedupeDecision&, const SemanticMemoryDedupeDecision&) = default;
};

// The counters of one dedupe run, raised in place while it runs; `decisions` only when the job
// was built to retain them.
struct SemanticMemoryDedupeRunResult {
  std::int64_t processed_targets = 0;
  std::int64_t processed_groups = 0;
  std::int64_t merged_groups = 0;
  std::int64_t partial_groups = 0;
  std::int64_t skipped_groups = 0;
  std::int64_t skipped_important_groups = 0;
  std::int64_t skipped_large_targets = 0;
  std::int64_t skipped_rows_missing_partition_metadata = 0;
  std::int64_t updated_memories = 0;
  std::int64_t deleted_memories = 0;
  std::vector<SemanticMemoryDedupeDecision> decisions;
  friend bool operator==(const SemanticMemoryDedupeRunResult&, const SemanticMemoryDedupeRunResult&) = default;
};

}  // namespace zelk_memory::dedupe::semantic
