#include "dedupe/semantic/job.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/format.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_memory/memory_client.hpp>
#include "dedupe/semantic/merge_rules.hpp"
#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/store/scanner.hpp"
#include "utils/memory_partition.hpp"

namespace zelk_memory::dedupe::semantic {

namespace {

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.dedupe.semantic.job"));
  return *log;
}

std::string text_or_none(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

// Whether the row's stored role, source and target are those of the partition: a search hit
// from elsewhere (a filter the store applied loosely) must never be merged or deleted here.
bool belongs_to(const zelk_core::Chunk& row, const SemanticMemoryDedupeTarget& target) {
  const auto partition = utils::memory_partition::resolve_memory_partition(row.metadata);
  return partition && partition->scope() == target.scope() && partition->user_id() == target.user_id() &&
         partition->agent_id() == target.agent_id() && partition->source() == target.source() &&
         partition->target() == target.target();
}

std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", '" : "'") + ids[i] + "'";
  return out + "]";
}

SemanticMemoryDedupeDecision decision_for(const SemanticMemoryDedupeTarget& target, std::string_view event) {
  SemanticMemoryDedupeDecision decision;
  decision.event = std::string(event);
  decision.scope = target.scope();
  decision.user_id = target.user_id();
  decision.agent_id = target.agent_id();
  decision.source = target.source();
  decision.target = target.target();
  return decision;
}

}  // namespace

struct SemanticMemoryDedupeJob::PartitionState {
  SemanticMemoryDedupeTarget target;
  std::int64_t memory_count = 0;
  bool over_limit = false;
  std::vector<zelk_core::Chunk> pending_memories;
  std::set<std::string> processed_memory_ids;
};

struct SemanticMemoryDedupeJob::RunContext {
  double threshold;
  std::int64_t max_candidates_per_anchor;
  std::int64_t max_target_memories;
  std::optional<zelk::py::DateTime> lookback_since;
  memory_maintenance::RenewLease renew_lease;
  SemanticMemoryDedupeRunResult result;
};

zelk::aio::Task<std::vector<zelk_core::Chunk>> EmbeddingSemanticMemoryDedupeStrategy::find_duplicate_candidates(
    clients::BaseMemoryClient& client, const SemanticMemoryDedupeTarget& target, const zelk_core::Chunk& anchor,
    double threshold, std::int64_t top_k) {
  co_return co_await client.search(anchor.content, {.user_id = target.user_id(),
                                                    .agent_id = target.agent_id(),
                                                    .scopes = target.scopes(),
                                                    .metadata = target.metadata_filter(),
                                                    .threshold = threshold,
                                                    .top_k = top_k,
                                                    .include_important = false,
                                                    .rerank = false});
}

SemanticMemoryDedupeJob::SemanticMemoryDedupeJob(
    std::shared_ptr<clients::BaseMemoryClient> memory_client,
    std::shared_ptr<memory_maintenance::store::BaseMemoryMaintenanceStoreScanner> scanner,
    std::shared_ptr<BaseSemanticMemoryDedupeStrategy> strategy, bool retain_decisions,
    std::shared_ptr<memory_maintenance::MemoryMaintenanceMutationCoordinator> mutation_coordinator)
    : client_(std::move(memory_client)),
      scanner_(std::move(scanner)),
      strategy_(strategy ? std::move(strategy) : std::make_shared<EmbeddingSemanticMemoryDedupeStrategy>()),
      retain_decisions_(retain_decisions),
      mutation_coordinator_(std::move(mutation_coordinator)) {}

zelk::aio::Task<SemanticMemoryDedupeRunResult> SemanticMemoryDedupeJob::run(SemanticMemoryDedupeRunArguments arguments) {
  RunContext context{.threshold = _validate_similarity_threshold(arguments.similarity_threshold),
                     .max_candidates_per_anchor = _validate_max_candidates_per_anchor(arguments.max_candidates_per_anchor),
                     .max_target_memories = _validate_max_target_memories(arguments.max_target_memories),
                     .lookback_since = std::nullopt,
                     .renew_lease = std::move(arguments.renew_lease),
                     .result = {}};
  _validate_lookback_days(arguments.lookback_days);
  context.lookback_since = _build_lookback_since_utc(arguments.lookback_days);
  logger().info(
      "semantic_memory_dedupe_run_started threshold=%s max_candidates_per_anchor=%s max_target_memories=%s "
      "lookback_days=%s lookback_since=%s",
      context.threshold, context.max_candidates_per_anchor, context.max_target_memories, arguments.lookback_days,
      context.lookback_since ? context.lookback_since->isoformat() : std::string("None"));

  // The scan is sorted by partition: only the active partition is ever held.
  std::optional<PartitionState> partition;
  for (std::int64_t page = 1;; ++page) {
    co_await memory_maintenance::_renew_lease_or_raise(context.renew_lease);
    auto rows = co_await scanner_->scan_page(page, SCAN_PAGE_SIZE, context.lookback_since);
    if (rows.empty()) break;
    for (auto& memory : rows) {
      co_await memory_maintenance::_renew_lease_or_raise(context.renew_lease);
      auto target = _build_target_from_chunk(memory);
      if (!target) {
        context.result.skipped_rows_missing_partition_metadata += 1;
        continue;
      }
      if (partition && !(partition->target == *target)) {
        co_await _process_completed_partition(*partition, context);
        partition.reset();
      }
      if (!partition) partition.emplace(PartitionState{.target = std::move(*target)});
      if (context.max_target_memories == 0) {
        co_await _plan_partition_memory(*partition, memory, context);
        continue;
      }
      partition->memory_count += 1;
      if (partition->memory_count > context.max_target_memories) {
        partition->over_limit = true;
        partition->pending_memories.clear();
        partition->pending_memories.shrink_to_fit();
      } else {
        partition->pending_memories.push_back(std::move(memory));
      }
    }
  }
  if (partition) co_await _process_completed_partition(*partition, context);

  const auto& r = context.result;
  logger().info(
      "semantic_memory_dedupe_run_finished processed_targets=%s processed_groups=%s merged_groups=%s "
      "partial_groups=%s skipped_groups=%s skipped_important_groups=%s skipped_large_targets=%s "
      "skipped_rows_missing_partition_metadata=%s updated_memories=%s deleted_memories=%s",
      r.processed_targets, r.processed_groups, r.merged_groups, r.partial_groups, r.skipped_groups,
      r.skipped_important_groups, r.skipped_large_targets, r.skipped_rows_missing_partition_metadata,
      r.updated_memories, r.deleted_memories);
  co_return std::move(context.result);
}

zelk::aio::Task<void> SemanticMemoryDedupeJob::_process_completed_partition(PartitionState& partition,
                                                                            RunContext& context) {
  if (!partition.over_limit && partition.memory_count >= static_cast<std::int64_t>(MIN_DUPLICATE_GROUP_SIZE)) {
    for (const auto& memory : partition.pending_memories) {
      co_await memory_maintenance::_renew_lease_or_raise(context.renew_lease);
      co_await _plan_partition_memory(partition, memory, context);
    }
  }
  partition.pending_memories.clear();
  context.result.processed_targets += 1;
  if (partition.over_limit) {
    context.result.skipped_large_targets += 1;
    const auto& t = partition.target;
    logger().info(
        "semantic_memory_dedupe_target_skipped scope=%s user_id=%s agent_id=%s source=%s target=%s reason=%s "
        "memory_count=%s",
        enums::to_string(t.scope()), t.user_id(), t.agent_id(), text_or_none(t.source()), text_or_none(t.target()),
        SKIP_REASON_TARGET_TOO_LARGE, partition.memory_count);
  }
}

zelk::aio::Task<void> SemanticMemoryDedupeJob::_plan_partition_memory(PartitionState& partition,
                                                                      const zelk_core::Chunk& memory,
                                                                      RunContext& context) {
  const std::string memory_id = memory.id;
  if (!partition.processed_memory_ids.insert(memory_id).second) co_return;
  const std::int64_t limit = partition.memory_count <= 0
                                 ? context.max_candidates_per_anchor
                                 : std::min(context.max_candidates_per_anchor, partition.memory_count);
  const auto candidates = co_await strategy_->find_duplicate_candidates(*client_, partition.target, memory,
                                                                        context.threshold, limit);
  std::vector<zelk_core::Chunk> compatible_group{memory};
  std::vector<std::string> incompatible_ids;
  std::set<std::string> incompatible_keys;
  std::vector<double> compatible_scores, incompatible_scores;
  for (const auto& candidate : candidates) {
    if (candidate.id == memory_id || partition.processed_memory_ids.contains(candidate.id)) continue;
    if (!belongs_to(candidate, partition.target)) continue;
    const auto conflicts = _find_conflicting_custom_metadata_keys(memory, candidate);
    if (!conflicts.empty()) {
      incompatible_ids.push_back(candidate.id);
      incompatible_keys.insert(conflicts.begin(), conflicts.end());
      if (candidate.score) incompatible_scores.push_back(*candidate.score);
      continue;
    }
    compatible_group.push_back(candidate);
    partition.processed_memory_ids.insert(candidate.id);
    if (candidate.score) compatible_scores.push_back(*candidate.score);
  }
  if (!incompatible_ids.empty()) {
    auto decision = decision_for(partition.target, detail::EVENT_GROUP_SKIPPED);
    decision.group_memory_ids = std::move(incompatible_ids);
    decision.canonical_candidate_id = memory_id;
    decision.reason = std::string(SKIP_REASON_INCOMPATIBLE_METADATA);
    decision.similarity_score = _max_score(incompatible_scores);
    decision.conflicting_metadata_keys.assign(incompatible_keys.begin(), incompatible_keys.end());
    _append_decision(context.result, std::move(decision));
  }
  if (compatible_group.size() < MIN_DUPLICATE_GROUP_SIZE) co_return;
  auto decision =
      co_await _resolve_compatible_group(partition.target, std::move(compatible_group), _max_score(compatible_scores));
  _append_decision(context.result, std::move(decision));
}

zelk::aio::Task<SemanticMemoryDedupeDecision> SemanticMemoryDedupeJob::_resolve_compatible_group(
    const SemanticMemoryDedupeTarget& target, std::vector<zelk_core::Chunk> group,
    std::optional<double> similarity_score) {
  const zelk_core::Chunk canonical = _select_canonical_memory(group);
  std::vector<std::string> group_memory_ids;
  std::size_t important_count = 0;
  for (const auto& row : group) {
    if (!row.id.empty()) group_memory_ids.push_back(row.id);
    if (_chunk_is_important(row)) ++important_count;
  }
  auto decision = decision_for(target, detail::EVENT_GROUP_MERGED);
  decision.group_memory_ids = group_memory_ids;
  decision.canonical_candidate_id = canonical.id;
  decision.similarity_score = similarity_score;
  if (important_count >= 2) {
    decision.event = std::string(detail::EVENT_GROUP_SKIPPED_IMPORTANT);
    decision.reason = std::string(SKIP_REASON_MULTIPLE_IMPORTANT);
    co_return decision;
  }
  const bool canonical_is_important = _chunk_is_important(canonical);
  const std::string merged_content =
      canonical_is_important ? canonical.content : _build_merged_content(canonical, group);
  const bool should_update = merged_content != canonical.content;
  std::vector<std::string> delete_ids;
  for (const auto& row : group) {
    if (row.id.empty() || row.id == canonical.id || _chunk_is_important(row)) continue;
    delete_ids.push_back(row.id);
  }
  if (should_update) {
    auto updated = co_await client_->update(canonical.id, {.new_content = merged_content,
                                                           .metadata = target.metadata_filter(),
                                                           .user_id = target.user_id(),
                                                           .agent_id = target.agent_id(),
                                                           .scopes = target.scopes()});
    if (!updated) {
      decision.event = std::string(detail::EVENT_GROUP_SKIPPED);
      decision.reason = std::string(SKIP_REASON_CANONICAL_UPDATE_FAILED);
      co_return decision;
    }
    // The coordinator needs the whole row: the stored metadata, then what the update answered.
    zelk::Json metadata = canonical.metadata.is_object() ? canonical.metadata : zelk::Json::object();
    if (updated->metadata.is_object()) {
      for (const auto& [key, value] : updated->metadata.items()) metadata[key] = value;
    }
    updated->metadata = std::move(metadata);
    co_await _synchronize_maintenance_mutations({*updated}, {});
  }
  decision.canonical_memory_id = canonical.id;
  decision.updated = should_update;
  if (!delete_ids.empty()) {
    const auto answered = co_await client_->delete_({.memory_ids = delete_ids,
                                                     .user_id = target.user_id(),
                                                     .agent_id = target.agent_id(),
                                                     .scopes = target.scopes(),
                                                     .metadata = target.metadata_filter()});
    for (const auto& row : answered) {
      if (!row.id.empty()) decision.deleted_memory_ids.push_back(row.id);
    }
    const std::set<std::string> deleted(decision.deleted_memory_ids.begin(), decision.deleted_memory_ids.end());
    std::vector<zelk_core::Chunk> deleted_rows;
    for (const auto& row : group) {
      if (deleted.contains(row.id)) deleted_rows.push_back(row);
    }
    co_await _synchronize_maintenance_mutations({}, std::move(deleted_rows));
    for (const auto& id : delete_ids) {
      if (!deleted.contains(id)) decision.failed_delete_memory_ids.push_back(id);
    }
    if (!decision.failed_delete_memory_ids.empty()) {
      decision.event = std::string(detail::EVENT_GROUP_PARTIAL);
      decision.reason = std::string(PARTIAL_REASON_DELETE_INCOMPLETE);
    }
  }
  co_return decision;
}

zelk::aio::Task<void> SemanticMemoryDedupeJob::_synchronize_maintenance_mutations(std::vector<zelk_core::Chunk> updated,
                                                                                  std::vector<zelk_core::Chunk> deleted) {
  if (!mutation_coordinator_) co_return;
  co_await mutation_coordinator_->synchronize_maintenance_mutations(std::move(updated), std::move(deleted));
}

void SemanticMemoryDedupeJob::_append_decision(SemanticMemoryDedupeRunResult& result,
                                               SemanticMemoryDedupeDecision decision) const {
  result.processed_groups += 1;
  if (decision.event == detail::EVENT_GROUP_MERGED || decision.event == detail::EVENT_GROUP_PARTIAL) {
    if (decision.event == detail::EVENT_GROUP_MERGED) {
      result.merged_groups += 1;
    } else {
      result.partial_groups += 1;
      logger().warning(
          "semantic_memory_dedupe_partial scope=%s user_id=%s agent_id=%s source=%s target=%s canonical_memory_id=%s "
          "deleted_count=%s failed_delete_count=%s failed_delete_memory_ids=%s reason=%s",
          enums::to_string(decision.scope), decision.user_id, decision.agent_id, text_or_none(decision.source),
          text_or_none(decision.target), text_or_none(decision.canonical_memory_id), decision.deleted_memory_ids.size(),
          decision.failed_delete_memory_ids.size(), quoted_list(decision.failed_delete_memory_ids),
          text_or_none(decision.reason));
    }
    if (decision.updated) result.updated_memories += 1;
    result.deleted_memories += static_cast<std::int64_t>(decision.deleted_memory_ids.size());
  } else if (decision.event == detail::EVENT_GROUP_SKIPPED_IMPORTANT) {
    result.skipped_important_groups += 1;
  } else {
    result.skipped_groups += 1;
  }
  if (retain_decisions_) result.decisions.push_back(std::move(decision));
}

}  // namespace zelk_memory::dedupe::semantic
