// Conditional retention deletes: every candidate is read again and deleted only while it is still
// stale, on the condition that nobody wrote it since that read.
#include "memory_maintenance/store/elasticsearch.hpp"

#include <zelk/errors.hpp>
#include "memory_maintenance/retention_utils.hpp"
#include "utils/memory_partition.hpp"

#include "elasticsearch_detail.hpp"

namespace zelk_memory::memory_maintenance::store {

using zelk::Json;

namespace {

// The ids of the items of a conditional bulk delete, split by status.
struct SplitIds {
  // Each attempted id lands in exactly one of the three sets.
  std::set<std::string> deleted, conflicted, failed;
};

// The bulk answer must hold an items array with one item per attempted id, and each item must
// carry a text delete._id. The set of answered ids must equal the attempted set. With attempted
// {a, b} and items a, a, the count passes but {a} differs from {a, b}, so it throws.
std::vector<const Json*> validated_delete_items(const Json& response, const std::set<std::string>& attempted_ids) {
  const Json* items = detail::member(response, "items");
  if (items == nullptr || !items->is_array()) {
    throw zelk::ValueError("Elasticsearch retention delete returned an invalid bulk response");
  }
  if (items->size() != attempted_ids.size()) {
    throw zelk::ValueError("Elasticsearch retention delete returned an incomplete bulk response");
  }
  std::vector<const Json*> deletes;
  for (const Json& item : *items) {
    const Json* outcome = detail::member(item, "delete");
    const Json* id = outcome != nullptr && outcome->is_object() ? detail::member(*outcome, "_id") : nullptr;
    if (id == nullptr || !id->is_string()) {
      throw zelk::ValueError("Elasticsearch retention delete returned an invalid bulk item");
    }
    deletes.push_back(outcome);
  }
  // As many items as ids: a repeated id leaves another one unanswered.
  std::set<std::string> answered;
  for (const Json* outcome : deletes) answered.insert((*outcome)["_id"].get<std::string>());
  if (answered != attempted_ids) {
    throw zelk::ValueError("Elasticsearch retention delete response identifiers do not match the request");
  }
  return deletes;
}

// A status equal to the success status means deleted and 409 means conflicted. Anything else,
// including a missing status, counts as failed.
SplitIds split_delete_ids(const std::vector<const Json*>& deletes) {
  SplitIds out;
  for (const Json* outcome : deletes) {
    std::string id = (*outcome)["_id"].get<std::string>();
    const auto status = detail::integer_member(*outcome, "status");
    if (status == detail::BULK_DELETE_SUCCESS_STATUS) {
      out.deleted.insert(std::move(id));
    } else if (status == detail::HTTP_VERSION_CONFLICT) {
      out.conflicted.insert(std::move(id));
    } else {
      out.failed.insert(std::move(id));
    }
  }
  return out;
}

bool is_index_not_found(const Json& error) {
  const Json* type = detail::member(error, "type");
  return type != nullptr && *type == "index_not_found_exception";
}

}  // namespace

// Each entry must carry a text _id that was requested and not yet answered. Fewer entries than ids
// still pass: with ids {a, b}, docs [a] passes, while [a, a] and [c] throw.
void _validate_memory_mget_response(const Json& answer, const std::vector<std::string>& ids,
                                    std::string_view invalid_message) {
  const Json* docs = detail::member(answer, "docs");
  if (docs == nullptr || !docs->is_array()) throw zelk::ValueError(std::string(invalid_message));
  // Each entry must answer one requested id, once: a broken or hostile answer must not stand for
  // a row that was never asked for.
  std::set<std::string> unanswered(ids.begin(), ids.end());
  for (const Json& entry : *docs) {
    const Json* id = detail::member(entry, "_id");
    if (id == nullptr || !id->is_string() || unanswered.erase(id->get<std::string>()) == 0) {
      throw zelk::ValueError(std::string(invalid_message));
    }
  }
}

// The answer is taken by value so that found entries can be moved into chunks. An entry whose
// index is missing is skipped like an absent one, and any other error throws. A found value that
// is not a boolean throws, and found false is skipped.
std::vector<zelk_core::Chunk> _memory_rows_from_mget_response(Json answer, const std::vector<std::string>& ids) {
  constexpr std::string_view invalid = "Elasticsearch memory read returned an invalid mget response";
  _validate_memory_mget_response(answer, ids, invalid);
  std::vector<zelk_core::Chunk> rows;
  for (Json& entry : answer.at("docs")) {
    if (const Json* error = detail::member(entry, "error")) {
      if (is_index_not_found(*error)) continue;
      throw zelk::ValueError("Elasticsearch memory read returned a failed document");
    }
    const Json* found = detail::member(entry, "found");
    if (found == nullptr || !found->is_boolean()) throw zelk::ValueError(std::string(invalid));
    if (*found == true) rows.push_back(_chunk_from_elasticsearch_hit(std::move(entry)));
  }
  return rows;
}

zelk::aio::Task<Json> ElasticsearchMemoryMaintenanceScanner::multi_get_memory_rows(std::vector<std::string> ids) const {
  co_return (co_await client_->mget(collection_name_, Json{{"ids", ids}}, {"metadata"})).body;
}

// Empty ids are dropped and duplicates are kept once, in first-seen order. With no ids left, no
// request is sent.
zelk::aio::Task<std::vector<zelk_core::Chunk>> ElasticsearchMemoryMaintenanceScanner::read_memory_rows(
    std::vector<std::string> memory_ids) {
  std::vector<std::string> ids;
  std::set<std::string> requested;
  for (std::string& id : memory_ids) {
    if (!id.empty() && requested.insert(id).second) ids.push_back(std::move(id));
  }
  if (ids.empty()) co_return std::vector<zelk_core::Chunk>{};
  co_return _memory_rows_from_mget_response(co_await multi_get_memory_rows(ids), ids);
}

// Answers the pair (still a candidate, had an invalid retrieved_at). A non-object or not-found
// document gives (false, false). A row is a candidate only when its partition resolves, it is not
// important, and its reference timestamp is at or before the cutoff, so a reference exactly equal
// to the cutoff is deleted. A row with an invalid marker is reported and kept.
std::pair<bool, bool> _is_current_retention_candidate(const Json& document, const zelk::py::DateTime& cutoff) {
  if (!document.is_object()) return {false, false};
  if (const Json* found = detail::member(document, "found"); found != nullptr && *found == false) return {false, false};
  const zelk_core::Chunk row = _chunk_from_elasticsearch_hit(document);
  // Partition and importance first: such rows are never counted as having an unreadable marker.
  if (!utils::memory_partition::resolve_memory_partition(row.metadata) ||
      utils::memory_partition::is_important_memory(row.metadata)) {
    return {false, false};
  }
  const auto resolution = resolve_retention_timestamp(row.metadata);
  if (resolution.has_invalid_retrieved_at()) return {false, true};
  const auto& reference = resolution.reference_timestamp();
  return {reference.has_value() && *reference <= cutoff, false};
}

// Logs how many deletes conflicted or failed, then answers the four id sets.
RetentionDeleteResult _classify_retention_bulk_deletes(const Json& response, const std::set<std::string>& attempted_ids,
                                                       std::set<std::string> skipped_recheck_ids) {
  SplitIds split = split_delete_ids(validated_delete_items(_response_as_dict(response), attempted_ids));
  if (!split.conflicted.empty()) {
    detail::elasticsearch_logger().info("memory_retention_delete_conflicted count=%s", split.conflicted.size());
  }
  if (!split.failed.empty()) {
    detail::elasticsearch_logger().warning("memory_retention_delete_failed count=%s", split.failed.size());
  }
  return RetentionDeleteResult({.deleted_ids = std::move(split.deleted),
                                .skipped_recheck_ids = std::move(skipped_recheck_ids),
                                .conflict_ids = std::move(split.conflicted),
                                .failed_ids = std::move(split.failed)});
}

// Candidates are deduplicated, read again with one mget and checked. Every document that is still
// stale and has a usable version gets a delete conditioned on that version, all in one bulk
// request, and its outcome is then sorted.
zelk::aio::Task<RetentionDeleteResult> ElasticsearchMemoryMaintenanceScanner::delete_retention_candidates(
    std::vector<zelk_core::Chunk> candidates, zelk::py::DateTime cutoff) {
  std::vector<std::string> ids;
  std::set<std::string> requested;
  for (const zelk_core::Chunk& candidate : candidates) {
    if (!candidate.id.empty() && requested.insert(candidate.id).second) ids.push_back(candidate.id);
  }
  if (ids.empty()) co_return RetentionDeleteResult{};

  const Json answer = co_await multi_get_memory_rows(ids);
  _validate_memory_mget_response(answer, ids, "Elasticsearch retention recheck returned an invalid mget response");
  // The validation above guarantees that docs exists and is an array.
  const Json* docs = &answer.at("docs");

  std::vector<Json> actions;
  std::set<std::string> attempted_ids;
  std::int64_t invalid_retrieved_at = 0;
  // A requested id with no entry in docs is never attempted, so it ends up among the skipped ids.
  for (const Json& entry : *docs) {
    const auto [is_candidate, has_invalid_retrieved_at] = _is_current_retention_candidate(entry, cutoff);
    if (has_invalid_retrieved_at) ++invalid_retrieved_at;
    if (!is_candidate) continue;
    // Without a version the delete could remove a row changed since the read: it stays. So does
    // a row whose version Elasticsearch would refuse, which would fail the whole bulk.
    const auto version = detail::document_version(entry);
    if (!version) continue;
    std::string id = entry["_id"].get<std::string>();
    actions.push_back({{"delete",
                        {{"_index", collection_name_},
                         {"_id", id},
                         {"if_seq_no", version->seq_no},
                         {"if_primary_term", version->primary_term}}}});
    attempted_ids.insert(std::move(id));
  }
  // The skipped ids are the requested minus the attempted ones: rows not found, no longer stale,
  // holding an unreadable marker, or without a usable version.
  std::set<std::string> skipped_recheck_ids;
  for (const std::string& id : ids) {
    if (!attempted_ids.contains(id)) skipped_recheck_ids.insert(id);
  }
  if (invalid_retrieved_at != 0) {
    detail::elasticsearch_logger().warning("memory_retention_recheck_skipped_invalid_retrieved_at count=%s",
                                           invalid_retrieved_at);
  }
  if (!skipped_recheck_ids.empty()) {
    detail::elasticsearch_logger().info("memory_retention_delete_recheck_skipped count=%s", skipped_recheck_ids.size());
  }
  // No bulk request is sent when nothing is left to delete.
  if (actions.empty()) co_return RetentionDeleteResult({.skipped_recheck_ids = std::move(skipped_recheck_ids)});

  // "wait_for" makes the deletes visible to searches before the result is classified.
  const Json response = (co_await client_->bulk(actions, "wait_for")).body;
  co_return _classify_retention_bulk_deletes(response, attempted_ids, std::move(skipped_recheck_ids));
}

}  // namespace zelk_memory::memory_maintenance::store
