#include "clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

#include <algorithm>
#include <utility>

#include <zelk/error_kind.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace {

using zelk::Json;

constexpr std::size_t SDK_PER_ID_DELETE_BATCH_SIZE = 10;

zelk_core::Logger& bulk_logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& logger =
      *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.clients.mem0.sdk.mem0_sdk_bulk_delete"));
  return *logger;
}

Json entry(const Json& record, const char* key) {
  if (!record.is_object())
    throw zelk::AttributeError("'" + std::string(zelk::py::json_type_name(record)) + "' object has no attribute 'get'");
  auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

bool ordinary(const std::exception& error) { return !zelk::aio::is_cancellation(error); }

}  // namespace

std::optional<std::string> _optional_string(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return zelk::py::str(value);
}

SDKDeleteTarget SDKDeleteTarget::from_memory_record(const Json& memory_record) {
  const Json raw_id = entry(memory_record, "memory_id");
  if (raw_id.is_null() || zelk::py::strip(zelk::py::str(raw_id)).empty())
    throw zelk::ValueError("SDK delete target requires a non-empty memory_id");
  const Json raw_content = entry(memory_record, "content");
  const Json raw_metadata = entry(memory_record, "metadata");
  return SDKDeleteTarget{
      .memory_id = zelk::py::str(raw_id),
      .content = raw_content.is_null() ? std::string() : zelk::py::str(raw_content),
      .created_at = _optional_string(entry(memory_record, "created_at")),
      .actor_id = _optional_string(entry(memory_record, "actor_id")),
      .role = _optional_string(entry(memory_record, "role")),
      .user_id = _optional_string(entry(memory_record, "user_id")),
      .agent_id = _optional_string(entry(memory_record, "agent_id")),
      .run_id = _optional_string(entry(memory_record, "run_id")),
      .metadata = raw_metadata.is_object() ? raw_metadata : Json::object(),
  };
}

Json SDKDeleteTarget::to_deleted_memory_record() const {
  return Json{{"memory_id", memory_id}, {"content", content}, {"metadata", metadata}};
}

Json SDKDeleteTarget::session_filters() const {
  Json filters = Json::object();
  for (const auto& [key, value] : {std::pair{"user_id", &user_id}, {"agent_id", &agent_id}, {"run_id", &run_id}})
    if (*value && !(*value)->empty()) filters[key] = **value;
  return filters;
}

std::vector<SDKDeleteTarget> build_unique_sdk_delete_targets(const std::vector<Json>& memory_records) {
  std::vector<SDKDeleteTarget> targets;
  std::set<std::string> seen;
  for (const auto& record : memory_records) {
    std::optional<SDKDeleteTarget> target;
    try {
      target.emplace(SDKDeleteTarget::from_memory_record(record));
    } catch (const zelk::ValueError&) {
      continue;  // no delete target: nothing to say
    }
    if (!seen.insert(target->memory_id).second) continue;
    targets.push_back(std::move(*target));
  }
  return targets;
}

BulkDeleteSurfaces _bulk_delete_surfaces(const zelk::mem0::AsyncMemory& client) {
  const auto& store = client.vector_store();
  return {.delete_many = store && store->caps().delete_many,
          .add_history = client.db() != nullptr,
          .entity_store_removal = true};
}

bool _supports_sdk_bulk_delete(const BulkDeleteSurfaces& surfaces) {
  // A store without the bulk surface is an ordinary store: the per-id road serves it quietly.
  if (!surfaces.delete_many) return false;
  std::string missing;
  for (const auto& [label, offered] : {std::pair{"db.add_history", surfaces.add_history},
                                       std::pair{"_remove_memory_from_entity_store", surfaces.entity_store_removal}}) {
    if (offered) continue;
    if (!missing.empty()) missing += ", ";
    missing += label;
  }
  if (missing.empty()) return true;
  bulk_logger().warning("SDK bulk delete is unavailable because required runtime surfaces are incompatible: %s",
                        missing);
  return false;
}

zelk::aio::Task<std::optional<std::set<std::string>>> try_bulk_delete_sdk_targets(
    std::shared_ptr<zelk::mem0::AsyncMemory> client, std::vector<SDKDeleteTarget> targets) {
  if (!_supports_sdk_bulk_delete(_bulk_delete_surfaces(*client))) co_return std::nullopt;
  std::vector<std::string> vector_ids;
  for (const auto& target : targets) vector_ids.push_back(target.memory_id);
  std::set<std::string> primary_deleted_ids;
  try {
    std::shared_ptr<zelk::mem0::VectorStoreBase> store = client->vector_store();
    primary_deleted_ids = co_await store->delete_many(std::move(vector_ids));
  } catch (const PartialBulkDeleteError& error) {
    bulk_logger().warning(
        "SDK bulk delete stopped after an ambiguous batch; acknowledged_count=%s ambiguous_count=%s",
        static_cast<std::int64_t>(error.successful_ids().size()),
        static_cast<std::int64_t>(error.ambiguous_ids().size()));
    primary_deleted_ids = error.successful_ids();
  } catch (const std::exception& error) {
    if (!ordinary(error)) throw;
    bulk_logger().warning("SDK bulk delete failed before a trustworthy response: %s", zelk::error_kind(error));
    co_return std::set<std::string>{};
  }
  co_return co_await _finalize_deleted_targets(std::move(client), std::move(targets), std::move(primary_deleted_ids));
}

zelk::aio::Task<std::set<std::string>> _finalize_deleted_targets(std::shared_ptr<zelk::mem0::AsyncMemory> client,
                                                                 std::vector<SDKDeleteTarget> targets,
                                                                 std::set<std::string> primary_deleted_ids) {
  std::set<std::string> completed_ids;
  for (const auto& target : targets) {
    if (!primary_deleted_ids.count(target.memory_id)) continue;
    try {
      if (auto completed = co_await _finalize_deleted_target(client, target)) completed_ids.insert(*completed);
    } catch (const std::exception& error) {
      if (!ordinary(error)) throw;
      bulk_logger().warning("Unexpected SDK delete finalizer failure for memory_id=%s: %s", target.memory_id,
                            zelk::error_kind(error));
    }
  }
  co_return completed_ids;
}

zelk::aio::Task<std::optional<std::string>> _finalize_deleted_target(std::shared_ptr<zelk::mem0::AsyncMemory> client,
                                                                     SDKDeleteTarget target) {
  try {
    std::shared_ptr<zelk::mem0::SQLiteManager> history = client->db();
    if (!history) throw zelk::AttributeError("'NoneType' object has no attribute 'add_history'");
    zelk::mem0::HistoryRowOptions row{.created_at = target.created_at,
                                      .updated_at = zelk::py::DateTime::now_utc().isoformat(),
                                      .actor_id = target.actor_id,
                                      .role = target.role,
                                      .is_deleted = 1};
    history->add_history(target.memory_id, target.content, std::nullopt, "DELETE", row);
  } catch (const std::exception& error) {
    if (!ordinary(error)) throw;
    bulk_logger().warning("Failed to write DELETE history for memory_id=%s: %s", target.memory_id,
                          zelk::error_kind(error));
    co_return std::nullopt;
  }
  try {
    if (auto pending = client->_remove_memory_from_entity_store(target.memory_id, target.session_filters()))
      co_await std::move(*pending);
  } catch (const std::exception& error) {
    if (!ordinary(error)) throw;
    bulk_logger().warning("Failed to clean entity links for memory_id=%s: %s", target.memory_id,
                          zelk::error_kind(error));
    co_return std::nullopt;
  }
  co_return target.memory_id;
}

namespace {
zelk::aio::Task<void> delete_one(std::shared_ptr<zelk::mem0::AsyncMemory> client, std::string memory_id) {
  co_await client->delete_(std::move(memory_id));
}
}  // namespace

zelk::aio::Task<std::set<std::string>> _delete_sdk_memory_ids_in_bounded_batches(
    std::shared_ptr<zelk::mem0::AsyncMemory> client, std::vector<std::string> memory_ids) {
  std::set<std::string> completed;
  for (std::size_t start = 0; start < memory_ids.size(); start += SDK_PER_ID_DELETE_BATCH_SIZE) {
    const std::size_t end = std::min(memory_ids.size(), start + SDK_PER_ID_DELETE_BATCH_SIZE);
    std::vector<zelk::aio::Task<void>> batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(delete_one(client, memory_ids[i]));
    auto outcomes = co_await zelk::aio::gather_settled(std::move(batch));
    if (outcomes.size() != end - start) throw zelk::RuntimeError("per-id delete batch lost an outcome");
    for (const auto& outcome : outcomes)
      if (!outcome.has_value() && zelk::aio::is_cancellation(outcome.error())) std::rethrow_exception(outcome.error());
    for (std::size_t i = start; i < end; ++i)
      if (outcomes[i - start].has_value()) completed.insert(memory_ids[i]);
  }
  co_return completed;
}

}  // namespace zelk_memory::clients::mem0::sdk
