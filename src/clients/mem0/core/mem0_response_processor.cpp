#include "clients/mem0/core/mem0_response_processor.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include "json_values.hpp"
#include <zelk/py/datetime.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::clients::mem0::core {

namespace {

using enums::MemoryOperationType;
using zelk::Json;
using zelk_core::Chunk;

constexpr const char* KEY_RESULTS = "results";
constexpr const char* KEY_DATA = "data";
constexpr const char* KEY_MEMORIES = "memories";
constexpr std::array<const char*, 3> CONTAINER_FIELDS{KEY_RESULTS, KEY_DATA, KEY_MEMORIES};
constexpr const char* ERR_UNEXPECTED_TYPE = "Unexpected response type";
constexpr const char* ACK_STATUS_PENDING = "PENDING";
constexpr const char* ERR_NO_ADD_RESPONSE = "No response received from Mem0 add operation";
constexpr const char* ERR_MISSING_RESULTS = "Missing 'results' key";
constexpr const char* ERR_INVALID_RESULTS_FORMAT = "Invalid 'results' format";

// Fields whose presence, next to "id", marks a map as one memory row.
constexpr std::array<const char*, 7> INDICATIVE_FIELDS{"text",    "agent_id",   "created_at", "memory",
                                                       "user_id", "categories", "content"};

std::string event_text(MemoryOperationType type) { return std::string(enums::to_string(type)); }

const Json* find_key(const Json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The members of a map that name a memory row's parts, found in one pass over its keys (a map's
// keys are unique, so the first of a name is the only one). `J` is Json or const Json.
template <class J>
struct RowParts {
  J* id = nullptr;
  J* memory = nullptr;
  J* score = nullptr;
  J* event = nullptr;
  J* metadata = nullptr;
  J* container = nullptr;    // the first list under "results", "data" or "memories", in that order
  bool indicative = false;  // one of INDICATIVE_FIELDS is there
};

template <class J>
RowParts<J> parts_of(J& map) {
  using Members = std::conditional_t<std::is_const_v<J>, const Json::object_t, Json::object_t>;
  RowParts<J> parts;
  J* lists[CONTAINER_FIELDS.size()] = {};
  for (auto& [key, value] : map.template get_ref<Members&>()) {
    const std::string_view name = key;
    if (name == "id") {
      if (!parts.id) parts.id = &value;
      continue;
    }
    if (name == "memory") {
      if (!parts.memory) parts.memory = &value;
    } else if (name == "score") {
      if (!parts.score) parts.score = &value;
    } else if (name == "event") {
      if (!parts.event) parts.event = &value;
    } else if (name == "metadata") {
      if (!parts.metadata) parts.metadata = &value;
    }
    for (std::size_t i = 0; i < CONTAINER_FIELDS.size(); ++i) {
      if (name == CONTAINER_FIELDS[i] && !lists[i]) lists[i] = &value;
    }
    for (const char* field : INDICATIVE_FIELDS) parts.indicative = parts.indicative || name == field;
  }
  for (J* list : lists) {
    if (list && list->is_array()) {
      parts.container = list;
      break;
    }
  }
  return parts;
}

// A row without a single field holds no memory: it makes no record. An answer of nothing but
// such rows ("[{},{},…]") would otherwise cost a whole record for every three bytes.
bool is_empty_row(const Json& item) { return item.is_object() && item.empty(); }
bool is_row(const Json& item) { return item.is_object() && !item.empty(); }

}  // namespace

void Mem0ResponseProcessor::warn_empty_rows(std::size_t count) const {
  if (count > 0) logger_->warning("Skipped %s empty rows of the answer: a row without fields holds no memory", count);
}

Mem0ResponseProcessor::Mem0ResponseProcessor()
    : logger_(zelk_core::LoggerManager().get_logger("Mem0ResponseProcessor")) {}

// ---- rows and error records ----

Chunk Mem0ResponseProcessor::_create_chunk_from_mem0_response(const Json& row) {
  return _create_chunk_from_mem0_response(Json(row));
}

// The row is taken apart: its fields move into the record, none is copied.
Chunk Mem0ResponseProcessor::_create_chunk_from_mem0_response(Json&& row) {
  if (!row.is_object()) row = Json::object();
  const auto parts = parts_of(row);
  Chunk chunk;
  if (Json* id = parts.id; id && !id->is_null()) {
    chunk.id = id->is_string() ? std::move(id->get_ref<std::string&>()) : detail::text_of(*id);
  }
  std::optional<double> score;
  if (const Json* memory = parts.memory; memory && !memory->is_string()) {
    throw zelk::ValidationError("Chunk content must be text, got " + detail::type_name(*memory));
  }
  if (const Json* found = parts.score; found && !found->is_null()) {
    if (!found->is_number() || found->is_boolean())
      throw zelk::ValidationError("Chunk score must be a number, got " + detail::type_name(*found));
    score = found->get<double>();
  }
  if (parts.memory) chunk.content = std::move(parts.memory->get_ref<std::string&>());
  chunk.score = score;

  Json event = event_text(MemoryOperationType::RETRIEVE);
  if (parts.event) event = std::move(*parts.event);
  // What is left of the row, in its order, is the metadata; the engine's own metadata bag is
  // flattened into it, its keys winning in place. Built in one pass into a map of its final
  // size: erasing from the row and inserting one by one would shift and regrow it per key.
  Json::object_t& fields = row.get_ref<Json::object_t&>();
  Json::object_t* bag = nullptr;
  if (parts.metadata && parts.metadata->is_object()) bag = &parts.metadata->get_ref<Json::object_t&>();
  Json metadata = Json::object();
  Json::object_t& kept = metadata.get_ref<Json::object_t&>();
  kept.reserve(fields.size() + (bag ? bag->size() : 0) + 1);
  for (auto& [key, value] : fields) {
    const std::string_view name = key;
    if (name == "id" || name == "memory" || name == "score") continue;
    if (name == "metadata" && (value.is_null() || value.is_object())) continue;
    kept.emplace_back(key, std::move(value));
  }
  if (bag) {
    for (auto& [key, value] : *bag) metadata[key] = std::move(value);
  }
  metadata["event"] = std::move(event);
  chunk.metadata = std::move(metadata);
  return chunk;
}

Chunk Mem0ResponseProcessor::_create_error_chunk(const std::string& content, const std::string& error_type) {
  Chunk chunk;
  chunk.id = "error_" + std::to_string(zelk::py::clock_now_us() / 1000000);
  chunk.content = content;
  chunk.metadata = Json{
      {"event", "ERROR"}, {"error_type", error_type}, {"timestamp", zelk::py::DateTime::now().isoformat()}};
  return chunk;
}

bool Mem0ResponseProcessor::_looks_like_single_item(const Json& payload) {
  if (!payload.is_object()) return false;
  const auto parts = parts_of(payload);
  return parts.id && parts.indicative;
}

// ---- search and list answers ----

std::vector<Json> Mem0ResponseProcessor::_extract_result_list(Json& result) const {
  std::vector<Json> items;
  auto take_maps = [this, &items](Json& list) {
    const std::size_t rows = std::count_if(list.begin(), list.end(), is_row);
    warn_empty_rows(std::count_if(list.begin(), list.end(), is_empty_row));
    items.reserve(rows);
    for (auto& item : list)
      if (is_row(item)) items.push_back(std::move(item));
  };
  if (result.is_array()) {
    take_maps(result);
    return items;
  }
  if (!result.is_object()) return items;
  const auto parts = parts_of(result);
  if (parts.container) {
    take_maps(*parts.container);
    return items;
  }
  if (parts.id && parts.indicative) {
    items.push_back(std::move(result));
    return items;
  }
  Json keys = Json::array();
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  logger_->debug("Unexpected retrieve dict shape. Available keys: %s", keys);
  return items;
}

std::vector<Chunk> Mem0ResponseProcessor::process_retrieve_response(const Json& result) const {
  return process_retrieve_response(Json(result));
}

std::vector<Chunk> Mem0ResponseProcessor::process_retrieve_response(Json&& result) const {
  if (!detail::truthy(result)) {
    logger_->debug("Empty or None retrieve response");
    return {};
  }
  if (result.is_string()) {
    logger_->debug("Retrieve response is str; converting to error chunk");
    return {_create_error_chunk(result.get<std::string>(), ERR_UNEXPECTED_TYPE)};
  }
  std::vector<Json> items = _extract_result_list(result);
  if (items.empty()) {
    logger_->debug("No processable items extracted from retrieve response");
    return {};
  }
  std::vector<Chunk> chunks;
  chunks.reserve(items.size());
  std::size_t number = 0;
  for (auto& item : items) {
    chunks.push_back(_create_chunk_from_mem0_response(std::move(item)));
    logger_->debug("Processed retrieve item %s -> chunk id=%s", ++number, chunks.back().id);
  }
  logger_->info("Successfully processed %s memory chunks", chunks.size());
  return chunks;
}

Chunk Mem0ResponseProcessor::process_single_memory_response(const Json& mem0_response) const {
  if (!_looks_like_single_item(mem0_response)) {
    logger_->error("Response does not appear to be a valid memory object");
    throw zelk::ValueError("Response does not contain required memory fields");
  }
  return _create_chunk_from_mem0_response(mem0_response);
}

Chunk Mem0ResponseProcessor::process_single_memory_response(Json&& mem0_response) const {
  if (!_looks_like_single_item(mem0_response)) {
    logger_->error("Response does not appear to be a valid memory object");
    throw zelk::ValueError("Response does not contain required memory fields");
  }
  return _create_chunk_from_mem0_response(std::move(mem0_response));
}

// ---- delete-all acknowledgements ----

std::vector<Chunk> Mem0ResponseProcessor::process_delete_ack_response(const Json& payload) const {
  if (payload.is_null()) return {};
  if (!payload.is_object()) return {_create_error_chunk(detail::text_of(payload), ERR_UNEXPECTED_TYPE)};
  const Json* event_id = find_key(payload, "event_id");
  if (!event_id || !event_id->is_string())
    return {_create_error_chunk(detail::text_of(payload), "Invalid delete acknowledgement")};

  Chunk chunk;
  chunk.id = event_id->get<std::string>();
  const Json* message = find_key(payload, "message");
  chunk.content = message ? detail::text_of(*message) : "Delete in progress. This may take some time.";
  chunk.metadata = Json{{"event", event_text(MemoryOperationType::DELETE)}, {"event_id", *event_id}};
  return {std::move(chunk)};
}

// ---- add answers ----

bool Mem0ResponseProcessor::_looks_like_async_add_ack(const Json& payload) {
  if (!payload.is_object()) return false;
  const Json* status = find_key(payload, "status");
  if (!status || *status != ACK_STATUS_PENDING) return false;
  const Json* event_id = find_key(payload, "event_id");
  return event_id && event_id->is_string();
}

std::vector<Chunk> Mem0ResponseProcessor::process_add_response(const Json& result_or_results) const {
  return process_add_response(Json(result_or_results));
}

std::vector<Chunk> Mem0ResponseProcessor::process_add_response(Json&& result_or_results) const {
  return add_records(std::move(result_or_results), {});
}

std::vector<Chunk> Mem0ResponseProcessor::process_add_responses(std::vector<zelk::JsonAnswer> answers) const {
  Json list = Json::array();
  std::vector<std::size_t> left_out;
  left_out.reserve(answers.size());
  for (auto& answer : answers) {
    list.push_back(std::move(answer.value));
    left_out.push_back(answer.empty_rows);
  }
  return add_records(std::move(list), left_out);
}

std::vector<Chunk> Mem0ResponseProcessor::add_records(Json&& result_or_results,
                                                      const std::vector<std::size_t>& empty_rows_left_out) const {
  if (result_or_results.is_null()) {
    logger_->error(ERR_NO_ADD_RESPONSE);
    throw zelk::RuntimeError(ERR_NO_ADD_RESPONSE);
  }

  std::vector<Json> payloads;
  if (result_or_results.is_object()) {
    payloads.push_back(std::move(result_or_results));
  } else if (result_or_results.is_array()) {
    bool all_maps = true;
    for (const auto& item : result_or_results) all_maps = all_maps && item.is_object();
    if (all_maps) {
      payloads.reserve(result_or_results.size());
      for (auto& item : result_or_results) payloads.push_back(std::move(item));
    }
  }
  if (payloads.empty()) {
    logger_->debug("%s: %s", ERR_UNEXPECTED_TYPE, detail::type_name(result_or_results));
    return {_create_error_chunk(detail::text_of(result_or_results), ERR_UNEXPECTED_TYPE)};
  }

  std::vector<Chunk> chunks;
  std::size_t total_items = 0;
  std::size_t idx = 0;
  for (auto& payload : payloads) {
    const std::size_t left_out = idx < empty_rows_left_out.size() ? empty_rows_left_out[idx] : 0;
    auto [payload_chunks, items] = _process_single_payload(payload, ++idx, left_out);
    if (chunks.empty()) {
      chunks = std::move(payload_chunks);
    } else {
      chunks.insert(chunks.end(), std::make_move_iterator(payload_chunks.begin()),
                    std::make_move_iterator(payload_chunks.end()));
    }
    total_items += items;
  }
  logger_->info("Processed %s chunks from %s response(s); total items seen=%s", chunks.size(),
                payloads.size(), total_items);
  return chunks;
}

std::pair<std::vector<Chunk>, std::size_t> Mem0ResponseProcessor::_process_single_payload(
    Json& payload, std::size_t idx, std::size_t left_out) const {
  if (_looks_like_async_add_ack(payload)) {
    logger_->debug("[process_add_response] payload #%s recognized as async add acknowledgement", idx);
    Chunk chunk;
    chunk.id = payload["event_id"].get<std::string>();
    const Json* message = find_key(payload, "message");
    chunk.content =
        message ? detail::text_of(*message) : "Memory processing has been queued for background execution";
    chunk.metadata = Json{{"event", event_text(MemoryOperationType::ADD)},
                          {"status", payload["status"]},
                          {"event_id", payload["event_id"]}};
    return {{std::move(chunk)}, 1};
  }
  auto found = payload.find(KEY_RESULTS);
  Json* results = found == payload.end() ? nullptr : &*found;
  if (!results) {
    logger_->debug("[process_add_response] %s in payload #%s", ERR_MISSING_RESULTS, idx);
    return {{_create_error_chunk(detail::text_of(payload), ERR_MISSING_RESULTS)}, 0};
  }
  if (!results->is_array()) {
    logger_->debug("[process_add_response] %s: %s", ERR_INVALID_RESULTS_FORMAT, detail::type_name(*results));
    return {{_create_error_chunk(detail::text_of(*results), ERR_INVALID_RESULTS_FORMAT)}, 0};
  }
  return _process_results_list(*results, left_out);
}

std::pair<std::vector<Chunk>, std::size_t> Mem0ResponseProcessor::_process_results_list(Json& results,
                                                                                       std::size_t left_out) const {
  std::vector<Chunk> chunks;
  const std::size_t empty_rows = std::count_if(results.begin(), results.end(), is_empty_row);
  warn_empty_rows(empty_rows + left_out);
  chunks.reserve(results.size() - empty_rows);
  std::size_t number = 0;
  for (auto& item : results) {
    ++number;
    if (is_empty_row(item)) continue;
    if (item.is_object()) {
      chunks.push_back(_create_chunk_from_mem0_response(std::move(item)));
      logger_->debug("[process_add_response] item %s -> chunk id=%s", number, chunks.back().id);
    } else {
      logger_->debug("[process_add_response] %s: %s", ERR_UNEXPECTED_TYPE, detail::type_name(item));
      chunks.push_back(_create_error_chunk(detail::text_of(item), "Invalid result item"));
    }
  }
  return {std::move(chunks), results.size() + left_out};
}

}  // namespace zelk_memory::clients::mem0::core
