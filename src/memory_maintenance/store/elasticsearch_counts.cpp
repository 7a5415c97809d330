// Partition size counts: a composite aggregation over the stored role, source and target, paged
// by its after key; no row is read.
#include "memory_maintenance/store/elasticsearch.hpp"

#include <exception>

#include <zelk/errors.hpp>
#include <zelk/py/json.hpp>

#include "elasticsearch_detail.hpp"

namespace zelk_memory::memory_maintenance::store {

using zelk::Json;

namespace {

// Answers the "partition_counts" aggregation object, or an empty object when any level is missing
// or is not an object. This lets the bucket and after_key readers below skip null checks.
const Json& partition_counts(const Json& response) {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& empty = *new Json(Json::object());
  const Json* aggregations = detail::member(response, "aggregations");
  const Json* counts = aggregations != nullptr ? detail::member(*aggregations, "partition_counts") : nullptr;
  return counts != nullptr && counts->is_object() ? *counts : empty;
}

}  // namespace

// The search body returns no hits (size 0, _source off) and one composite aggregation over
// metadata.role, metadata.source and metadata.target. With missing_bucket, a document that lacks
// one of these fields still falls into a bucket, with a null key, and is not dropped from the
// paging.
Json _build_elasticsearch_partition_count_body(const std::optional<zelk::py::DateTime>& lookback_since,
                                               const std::optional<Json>& after_key) {
  Json sources = Json::array();
  for (const char* name : {"role", "source", "target"}) {
    sources.push_back({{name, {{"terms", {{"field", std::string("metadata.") + name}, {"missing_bucket", true}}}}}});
  }
  Json composite = {{"size", detail::ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE}, {"sources", std::move(sources)}};
  // The first page sends no after key. An empty or non-object key is also left out, so that
  // request starts again from the beginning.
  if (after_key && after_key->is_object() && !after_key->empty()) composite["after"] = *after_key;
  return {{"size", 0},
          {"query", _build_elasticsearch_scan_query(lookback_since)},
          {"aggs", {{"partition_counts", {{"composite", std::move(composite)}}}}},
          {"_source", false}};
}

// A buckets value that is missing or is not an array reads as no buckets.
Json _extract_partition_count_buckets(const Json& response) {
  const Json* buckets = detail::member(partition_counts(response), "buckets");
  return buckets != nullptr && buckets->is_array() ? *buckets : Json::array();
}

// A missing, non-object or empty after_key marks the last page.
std::optional<Json> _extract_composite_after_key(const Json& response) {
  const Json* after_key = detail::member(partition_counts(response), "after_key");
  if (after_key == nullptr || !after_key->is_object() || after_key->empty()) return std::nullopt;
  return *after_key;
}

// Sorted keys and compact separators give one text per cursor whatever its member order, so equal
// cursors compare equal in the seen set.
std::string _build_partition_count_cursor_signature(const Json& after_key) {
  try {
    return zelk::py::dumps(after_key, {.separators = zelk::py::Separators::compact(), .sort_keys = true});
  } catch (const zelk::Error&) {
    // The serialization error is kept nested inside the ValueError.
    std::throw_with_nested(zelk::ValueError("Elasticsearch partition-count pagination returned an invalid after_key."));
  }
}

// A bucket whose key lacks any of the three texts gives no lookup key. This includes the null
// parts produced by missing_bucket, so those documents are not counted.
std::optional<std::string> _build_partition_lookup_key_from_bucket(const Json& bucket) {
  const Json* key = detail::member(bucket, "key");
  if (key == nullptr || !key->is_object()) return std::nullopt;
  const Json* role = detail::member(*key, "role");
  const Json* source = detail::member(*key, "source");
  const Json* target = detail::member(*key, "target");
  if (role == nullptr || !role->is_string() || source == nullptr || !source->is_string() || target == nullptr ||
      !target->is_string()) {
    return std::nullopt;
  }
  return build_memory_partition_lookup_key(role->get_ref<const std::string&>(), source->get_ref<const std::string&>(),
                                           target->get_ref<const std::string&>());
}

// A bucket without a usable key or without an integer doc_count is skipped; a non-array input
// changes nothing.
void _merge_partition_count_buckets(std::map<std::string, std::int64_t>& partition_sizes, const Json& buckets) {
  if (!buckets.is_array()) return;
  for (const Json& bucket : buckets) {
    auto key = _build_partition_lookup_key_from_bucket(bucket);
    const auto count = detail::integer_member(bucket, "doc_count");
    if (!key || !count) continue;
    // Keys may collide when values hold ":"; the later bucket replaces the earlier count.
    partition_sizes[std::move(*key)] = *count;
  }
}

// Each round builds a page request from the previous after key, checks the page size, merges the
// buckets and reads the next cursor. The counts are returned once a page carries no after key.
zelk::aio::Task<std::optional<std::map<std::string, std::int64_t>>>
ElasticsearchMemoryMaintenanceScanner::count_partition_sizes(std::optional<zelk::py::DateTime> lookback_since) {
  std::map<std::string, std::int64_t> partition_sizes;
  std::set<std::string> seen_after_keys;
  std::optional<Json> after_key;
  for (std::int64_t page = 0; page < detail::ELASTICSEARCH_MAX_PARTITION_COUNT_PAGES; ++page) {
    Json body = _build_elasticsearch_partition_count_body(lookback_since, after_key);
    // An odd, non-object body reads as empty: it has no after_key, so the loop ends and answers
    // the counts gathered so far.
    const Json response = _response_as_dict((co_await client_->search(collection_name_, body)).body);
    const Json buckets = _extract_partition_count_buckets(response);
    // Elasticsearch answers at most the page size: a longer page is a broken answer.
    if (buckets.size() > static_cast<std::size_t>(detail::ELASTICSEARCH_PARTITION_COUNT_PAGE_SIZE)) {
      throw zelk::ValueError("Elasticsearch partition-count pagination returned more buckets than its page size.");
    }
    _merge_partition_count_buckets(partition_sizes, buckets);
    after_key = _extract_composite_after_key(response);
    if (!after_key) co_return partition_sizes;
    // Any cursor used before, not only the last one, would make the count go round in circles.
    if (!seen_after_keys.insert(_build_partition_count_cursor_signature(*after_key)).second) {
      throw zelk::ValueError("Elasticsearch partition-count pagination did not advance after_key.");
    }
  }
  // This is reached only when every allowed page brought a new, unseen after key.
  throw zelk::RuntimeError("Elasticsearch partition-count pagination exceeded the maximum page limit.");
}

}  // namespace zelk_memory::memory_maintenance::store
