/*
 * Replays and persists the knowledge-graph synchronisation retries a store keeps. A replay loads
 * one batch and refreshes each "replace" record from the current row via current_retries. It then
 * synchronises all records in one coordinator call and resolves only those whose memory id was
 * synchronised with the record's own action. Persisting hands a whole result to the store. In both
 * steps a zelk::Error from the store or coordinator is caught, classified as transient or not, and
 * logged instead of rethrown.
 */
#include <algorithm>
#include <map>
#include <set>

#include <zelk/elasticsearch/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk/http/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include "memory_maintenance/runtime.hpp"

namespace zelk_memory::memory_maintenance {

namespace {

using zelk_core::Chunk;

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger(MEMORY_MAINTENANCE_RUNTIME_LOGGER));
  return *log;
}

template <class T>
const T* as(const std::exception& error) {
  return dynamic_cast<const T*>(&error);
}

// Yields zelk errors' own kind name; any other exception is logged as "Exception".
std::string_view kind_of(const std::exception& error) {
  if (const auto* own = as<zelk::Error>(error)) return own->kind();
  return "Exception";
}

// The records as they are replayed: a "replace" carries the row as it is now, or becomes a
// "delete" of its snapshot when the row is gone.
zelk::aio::Task<std::vector<MemoryMaintenanceMutationRetry>> current_retries(
    std::vector<MemoryMaintenanceMutationRetry> retries, MemoryMaintenanceRowReader read_rows) {
  // Ids are collected once each, in first-seen order. Records with an empty id are never looked
  // up.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& retry : retries) {
    if (retry.action() == MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE && !retry.memory().id.empty() &&
        seen.insert(retry.memory().id).second) {
      ids.push_back(retry.memory().id);
    }
  }
  // With no "replace" record nothing is read, so read_rows may be empty here.
  if (ids.empty()) co_return retries;
  if (!read_rows) throw zelk::ValueError("a row reader is required to replay maintenance retries");
  std::map<std::string, Chunk> rows;
  for (Chunk& row : co_await read_rows(ids)) {
    // Rows for ids that were not asked for are dropped, and for a repeated id the first row
    // returned is kept.
    if (seen.contains(row.id)) rows.emplace(row.id, std::move(row));
  }
  std::vector<MemoryMaintenanceMutationRetry> replayed;
  replayed.reserve(retries.size());
  for (auto& retry : retries) {
    if (retry.action() != MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE || retry.memory().id.empty()) {
      replayed.push_back(std::move(retry));
    } else if (auto row = rows.find(retry.memory().id); row != rows.end()) {
      // The stored record id is kept so that resolving this record removes the stored entry.
      replayed.emplace_back(retry.record_id(), retry.action(), row->second);
    } else {
      // The action becomes "delete" of the stored snapshot, and it is later resolved only if that
      // delete succeeds.
      replayed.emplace_back(retry.record_id(), std::string(MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE), retry.memory());
    }
  }
  co_return replayed;
}

}  // namespace

MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    store::BaseMemoryMaintenanceStoreScanner& scanner) noexcept {
  return scanner.mutation_retry_store();
}

zelk::aio::Task<void> _replay_maintenance_mutation_retries(
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator, MemoryMaintenanceMutationRetryStore* retry_store,
    MemoryMaintenanceRowReader read_rows) {
  try {
    auto loaded = co_await retry_store->load_maintenance_mutation_retries(detail::MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE);
    if (loaded.empty()) co_return;
    // Counted before the move, since the replayed list may differ in content.
    const std::size_t loaded_count = loaded.size();
    const auto retries = co_await current_retries(std::move(loaded), read_rows);
    std::vector<Chunk> updated;
    std::vector<Chunk> deleted;
    for (const auto& retry : retries) {
      // A record with any other action enters neither list and so is never resolved by this
      // replay.
      if (retry.action() == MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE) updated.push_back(retry.memory());
      if (retry.action() == MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE) deleted.push_back(retry.memory());
    }
    const auto result = co_await coordinator->synchronize_maintenance_mutations(std::move(updated), std::move(deleted));
    // Matched against the replayed actions, so a "replace" converted to "delete" resolves on a
    // successful delete.
    auto resolved = _successful_maintenance_retry_record_ids(retries, result);
    const std::size_t resolved_count = resolved.size();
    // The store is not called when nothing succeeded.
    if (!resolved.empty()) co_await retry_store->resolve_maintenance_mutation_retries(std::move(resolved));
    logger().info("memory_maintenance_knowledge_retry_replayed loaded=%s resolved=%s", loaded_count, resolved_count);
  } catch (const zelk::Error& error) {
    _log_maintenance_retry_store_failure("replay", error);
  }
}

zelk::aio::Task<void> _persist_maintenance_mutation_failures(MemoryMaintenanceMutationRetryStore* retry_store,
                                                             MemoryMaintenanceMutationResult result) {
  try {
    co_await retry_store->persist_maintenance_mutation_failures(std::move(result));
  } catch (const zelk::Error& error) {
    _log_maintenance_retry_store_failure("persist", error);
  }
}

void _log_maintenance_retry_store_failure(std::string_view operation, const std::exception& error) {
  const std::string event = "memory_maintenance_knowledge_retry_" + std::string(operation);
  if (_is_transient_maintenance_retry_store_error(error)) {
    logger().warning(event + "_transient_failure error_type=%s error=%s", kind_of(error), error.what());
  } else {
    logger().exception(event + "_failed error_type=%s error=%s", kind_of(error), error.what());
  }
}

bool _is_transient_maintenance_retry_store_error(const std::exception& error) {
  // dynamic_cast also accepts any type derived from these two.
  if (as<zelk::ConnectionError>(error) != nullptr || as<zelk::TimeoutError>(error) != nullptr) return true;
  if (auto status = _retry_store_error_status_code(error)) {
    const auto& codes = detail::TRANSIENT_RETRY_STORE_STATUS_CODES;
    if (std::find(codes.begin(), codes.end(), *status) != codes.end()) return true;
  }
  const auto* transport = as<zelk::elasticsearch::TransportError>(error);
  if (transport == nullptr) return false;
  const auto& names = detail::TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES;
  // An exact name match on the error's kind, so a derived kind not in the list is not transient.
  return std::find(names.begin(), names.end(), transport->kind()) != names.end();
}

std::optional<int> _retry_store_error_status_code(const std::exception& error) {
  if (const auto* api = as<zelk::elasticsearch::ApiError>(error)) return api->status();
  if (const auto* http = as<zelk::http::HTTPStatusError>(error)) return http->response().status;
  return std::nullopt;
}

std::vector<std::string> _successful_maintenance_retry_record_ids(
    const std::vector<MemoryMaintenanceMutationRetry>& retries, const MemoryMaintenanceMutationResult& result) {
  // Deletes are written after updates and overwrite them, so an id synchronised both ways maps to
  // "delete".
  std::map<std::string, std::string_view> synchronized;
  for (const Chunk& row : result.synchronized_updated_memories()) {
    if (!row.id.empty()) synchronized[row.id] = MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE;
  }
  for (const Chunk& row : result.synchronized_deleted_memories()) {
    if (!row.id.empty()) synchronized[row.id] = MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE;
  }
  std::vector<std::string> record_ids;
  for (const auto& retry : retries) {
    auto found = synchronized.find(retry.memory().id);
    // A "replace" record whose memory was synchronised only as a delete does not match and stays
    // stored.
    if (found != synchronized.end() && found->second == retry.action()) record_ids.push_back(retry.record_id());
  }
  return record_ids;
}

}  // namespace zelk_memory::memory_maintenance
