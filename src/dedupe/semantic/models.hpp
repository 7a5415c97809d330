#pragma once
// The records semantic dedupe hands around: the decision taken for one evaluated duplicate group
// and the counters of one dedupe run (the dedupe part of a maintenance run's result).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>
#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_core {
struct Chunk;
}

namespace zelk_memory::dedupe::semantic {

namespace detail {
inline constexpr std::string_view EVENT_GROUP_MERGED = "dedupe_group_merged";
inline constexpr std::string_view EVENT_GROUP_PARTIAL = "dedupe_group_partial";
inline constexpr std::string_view EVENT_GROUP_SKIPPED = "dedupe_group_skipped";
inline constexpr std::string_view EVENT_GROUP_SKIPPED_IMPORTANT = "dedupe_group_skipped_important";
}  // namespace detail

// One ownership partition: scope, user, agent and the stored direction (source → target). Missing
// source and target are filled from the scope: USER runs user → agent, ASSISTANT agent → user.
class SemanticMemoryDedupeTarget {
 public:
  struct Fields {
    enums::MemoryScope scope = enums::MemoryScope::USER;
    std::string user_id;                // at least 1 character
    std::string agent_id;               // at least 1 character
    std::optional<std::string> source;  // when present, at least 1 character
    std::optional<std::string> target;
  };
  // Fills a blank or missing side from the scope (trimmed identifiers); given sides stay as they
  // are. zelk::ValueError when a field breaks its rule.
  explicit SemanticMemoryDedupeTarget(Fields fields);

  enums::MemoryScope scope() const noexcept { return fields_.scope; }
  const std::string& user_id() const noexcept { return fields_.user_id; }
  const std::string& agent_id() const noexcept { return fields_.agent_id; }
  const std::optional<std::string>& source() const noexcept { return fields_.source; }
  const std::optional<std::string>& target() const noexcept { return fields_.target; }

  // The one-scope set of the partition.
  std::set<enums::MemoryScope> scopes() const;
  // {"source": source, "target": target}; zelk::ValueError "source and target must be available
  // for dedupe filtering" when either is missing.
  zelk::Json metadata_filter() const;
  // Scope, user, agent, source, target joined by ":" ("None" for a missing side). For log lines
  // only: identities holding ":" can make two partitions' keys equal, so partitions are told
  // apart by comparing the fields themselves (operator==).
  std::string partition_key() const;

  friend bool operator==(const SemanticMemoryDedupeTarget& a, const SemanticMemoryDedupeTarget& b) {
    return a.fields_.scope == b.fields_.scope && a.fields_.user_id == b.fields_.user_id &&
           a.fields_.agent_id == b.fields_.agent_id && a.fields_.source == b.fields_.source &&
           a.fields_.target == b.fields_.target;
  }

 private:
  Fields fields_;
};

// The target of a stored row from its "role", "source" and "target"; none when they name no
// ownership partition.
std::optional<SemanticMemoryDedupeTarget> _build_target_from_chunk(const zelk_core::Chunk& chunk);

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
