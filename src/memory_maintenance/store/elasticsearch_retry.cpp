// Durable knowledge-graph retries: one document per memory in the retry index, loaded oldest
// attempt first and moved to the back of the queue by every load.
#include "memory_maintenance/store/elasticsearch.hpp"

#include <map>

#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>

#include "elasticsearch_detail.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace es = zelk::elasticsearch;
using zelk::Json;

namespace {

Json retry_index_properties() {
  return {{"action", {{"type", "keyword"}}},
          {"memory_id", {{"type", "keyword"}}},
          {"content", {{"type", "text"}}},
          {"metadata", {{"type", "object"}, {"enabled", false}}},
          {"retry_order_at", {{"type", "date"}}}};
}

[[noreturn]] void invalid_record() {
  throw zelk::ValueError("Elasticsearch maintenance retry search returned an invalid retry record");
}

}  // namespace

std::vector<MemoryMaintenanceMutationRetry> _build_maintenance_mutation_retries(
    const MemoryMaintenanceMutationResult& result) {
  std::vector<MemoryMaintenanceMutationRetry> records;
  std::map<std::string, std::size_t> position;
  auto add = [&](const std::vector<zelk_core::Chunk>& rows, std::string_view action) {
    for (const zelk_core::Chunk& row : rows) {
      if (row.id.empty()) continue;
      MemoryMaintenanceMutationRetry record(row.id, std::string(action), row);
      if (auto found = position.find(row.id); found != position.end()) {
        records[found->second] = std::move(record);
      } else {
        position.emplace(row.id, records.size());
        records.push_back(std::move(record));
      }
    }
  };
  add(result.failed_updated_memories(), MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE);
  add(result.failed_deleted_memories(), MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE);
  return records;
}

std::vector<MemoryMaintenanceMutationRetry> _maintenance_mutation_retries_from_search_response(const Json& response) {
  const Json body = _response_as_dict(response);
  const Json* outer = detail::member(body, "hits");
  const Json* hits = outer != nullptr && zelk::py::truthy(*outer) ? detail::member(*outer, "hits") : nullptr;
  std::vector<MemoryMaintenanceMutationRetry> records;
  if (hits == nullptr || !zelk::py::truthy(*hits)) return records;
  if (!hits->is_array()) throw zelk::ValueError("Elasticsearch maintenance retry search returned invalid hits");
  for (const Json& hit : *hits) {
    const Json* record_id = detail::member(hit, "_id");
    const Json* source = detail::member(hit, "_source");
    if (record_id == nullptr || !record_id->is_string() || source == nullptr || !source->is_object()) invalid_record();
    const Json* action = detail::member(*source, "action");
    const Json* memory_id = detail::member(*source, "memory_id");
    const Json* content = detail::member(*source, "content");
    const Json* metadata = detail::member(*source, "metadata");
    if (action == nullptr || (*action != MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE &&
                              *action != MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE)) {
      invalid_record();
    }
    if (memory_id == nullptr || !memory_id->is_string() || content == nullptr || !content->is_string() ||
        metadata == nullptr || !metadata->is_object()) {
      invalid_record();
    }
    records.emplace_back(record_id->get<std::string>(), action->get<std::string>(),
                         zelk_core::Chunk{.id = memory_id->get<std::string>(),
                                          .content = content->get<std::string>(),
                                          .metadata = *metadata});
  }
  return records;
}

void _validate_maintenance_retry_bulk_response(const Json& response, std::size_t expected_count,
                                               std::string_view action) {
  const Json* items = detail::member(response, "items");
  if (items == nullptr || !items->is_array() || items->size() != expected_count) {
    throw zelk::ValueError("Elasticsearch maintenance retry bulk response was incomplete");
  }
  for (const Json& item : *items) {
    const Json* outcome = detail::member(item, action);
    const auto status = outcome != nullptr ? detail::integer_member(*outcome, "status") : std::nullopt;
    if (action == "delete" && status == detail::HTTP_NOT_FOUND) continue;
    if (!status || *status < detail::BULK_DELETE_SUCCESS_STATUS || *status >= detail::HTTP_SUCCESS_STATUS_UPPER_BOUND) {
      throw zelk::ValueError("Elasticsearch maintenance retry bulk response contained a failed item");
    }
  }
}

namespace {

zelk::aio::Task<void> ensure_retry_index(std::shared_ptr<const es::AsyncElasticsearch> client, std::string index) {
  bool exists = false;
  try {
    co_await client->indices().create(index, {{"mappings", {{"properties", retry_index_properties()}}}});
  } catch (const es::ApiError& error) {
    if (!_is_resource_already_exists_error(error)) throw;
    exists = true;
  }
  // An index of an earlier layout may lack the order field.
  if (exists) co_await client->indices().put_mapping(index, {{"properties", {{"retry_order_at", {{"type", "date"}}}}}});
}

zelk::aio::Task<void> persist_retries(std::shared_ptr<const es::AsyncElasticsearch> client, std::string index,
                                      std::vector<MemoryMaintenanceMutationRetry> retries) {
  co_await ensure_retry_index(client, index);
  const std::string order_at = _format_elasticsearch_utc_timestamp(zelk::py::DateTime::now_utc());
  std::vector<Json> operations;
  operations.reserve(retries.size() * 2);
  for (const MemoryMaintenanceMutationRetry& retry : retries) {
    operations.push_back({{"index", {{"_index", index}, {"_id", retry.record_id()}}}});
    const zelk_core::Chunk& memory = retry.memory();
    operations.push_back({{"action", retry.action()},
                          {"memory_id", memory.id},
                          {"content", memory.content},
                          {"metadata", memory.metadata.is_object() ? memory.metadata : Json::object()},
                          {"retry_order_at", order_at}});
  }
  const Json answer = _response_as_dict((co_await client->bulk(operations, "false")).body);
  _validate_maintenance_retry_bulk_response(answer, retries.size(), "index");
}

zelk::aio::Task<void> advance_retry_order(std::shared_ptr<const es::AsyncElasticsearch> client, std::string index,
                                          const std::vector<MemoryMaintenanceMutationRetry>& retries) {
  const std::string order_at = _format_elasticsearch_utc_timestamp(zelk::py::DateTime::now_utc());
  std::vector<Json> operations;
  operations.reserve(retries.size() * 2);
  for (const MemoryMaintenanceMutationRetry& retry : retries) {
    operations.push_back({{"update",
                           {{"_index", index},
                            {"_id", retry.record_id()},
                            {"retry_on_conflict", detail::MAINTENANCE_RETRY_UPDATE_CONFLICT_RETRIES}}}});
    operations.push_back({{"doc", {{"retry_order_at", order_at}}}});
  }
  const Json answer = _response_as_dict((co_await client->bulk(operations, "false")).body);
  _validate_maintenance_retry_bulk_response(answer, retries.size(), "update");
}

}  // namespace

std::string ElasticsearchMemoryMaintenanceScanner::_maintenance_retry_index() const {
  return collection_name_ + std::string(detail::MAINTENANCE_RETRY_INDEX_SUFFIX);
}

zelk::aio::Task<void> ElasticsearchMemoryMaintenanceScanner::_ensure_maintenance_retry_index() const {
  return ensure_retry_index(client_, _maintenance_retry_index());
}

zelk::aio::Task<void> ElasticsearchMemoryMaintenanceScanner::persist_maintenance_mutation_failures(
    MemoryMaintenanceMutationResult result) {
  auto records = _build_maintenance_mutation_retries(result);
  if (records.empty()) co_return;
  co_await persist_retries(client_, _maintenance_retry_index(), std::move(records));
}

zelk::aio::Task<std::vector<MemoryMaintenanceMutationRetry>>
ElasticsearchMemoryMaintenanceScanner::load_maintenance_mutation_retries(std::int64_t limit) {
  if (limit < 1) throw zelk::ValueError("limit must be at least 1");
  const std::string index = _maintenance_retry_index();
  co_await ensure_retry_index(client_, index);
  // Oldest attempt first; records of one persist share their instant and follow their ids.
  // ("memory_id" holds the same text as "_id", which Elasticsearch 8 does not sort on.)
  Json body = {{"query", {{"match_all", Json::object()}}},
               {"sort", Json::array({{{"retry_order_at", {{"order", "asc"}, {"missing", "_first"}, {"unmapped_type", "date"}}}},
                                     {{"memory_id", "asc"}}})},
               {"size", limit},
               {"_source", {{"includes", Json::array({"action", "memory_id", "content", "metadata"})}}}};
  Json answer;
  bool found = true;
  try {
    answer = (co_await client_->search(index, body)).body;
  } catch (const es::ApiError& error) {
    if (error.status() != detail::HTTP_NOT_FOUND) throw;
    found = false;
  }
  if (!found) co_return std::vector<MemoryMaintenanceMutationRetry>{};
  auto records = _maintenance_mutation_retries_from_search_response(answer);
  if (!records.empty()) co_await advance_retry_order(client_, index, records);
  co_return records;
}

zelk::aio::Task<void> ElasticsearchMemoryMaintenanceScanner::resolve_maintenance_mutation_retries(
    std::vector<std::string> record_ids) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (std::string& id : record_ids) {
    if (!id.empty() && seen.insert(id).second) unique.push_back(std::move(id));
  }
  if (unique.empty()) co_return;
  std::vector<Json> operations;
  operations.reserve(unique.size());
  const std::string index = _maintenance_retry_index();
  for (const std::string& id : unique) operations.push_back({{"delete", {{"_index", index}, {"_id", id}}}});
  const Json answer = _response_as_dict((co_await client_->bulk(operations, "false")).body);
  _validate_maintenance_retry_bulk_response(answer, unique.size(), "delete");
}

}  // namespace zelk_memory::memory_maintenance::store
