#pragma once
// What one scheduled maintenance run does about knowledge-graph synchronisations that failed:
// before new work it replays one bounded batch of the retries a store kept, and during the work it
// hands every synchronisation result with failed rows to that store. Neither ever ends a run: a
// failure of the store is logged (a warning when it is transient, an error with the handled error
// otherwise) and the run goes on. A cancellation always passes through, unlogged.
//
//   if (auto* retries = _resolve_maintenance_mutation_retry_store(*scanner)) {
//     co_await _replay_maintenance_mutation_retries(orchestrator, retries, read_rows);
//     coordinator = std::make_shared<DurableMemoryMaintenanceMutationCoordinator>(orchestrator,
//         [retries](MemoryMaintenanceMutationResult result) {
//           return _persist_maintenance_mutation_failures(retries, std::move(result)); });
//   }
//
// Log lines go to "zelk_memory.memory_maintenance.runtime". Functions whose names start with "_"
// are internal; they are public so that tests can check each step.
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include "memory_maintenance/mutation.hpp"
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance {

inline constexpr std::string_view MEMORY_MAINTENANCE_RUNTIME_LOGGER = "zelk_memory.memory_maintenance.runtime";

namespace detail {
// At most this many stored retries are replayed per run.
inline constexpr std::int64_t MAINTENANCE_KNOWLEDGE_RETRY_BATCH_SIZE = 100;
inline constexpr std::array<int, 6> TRANSIENT_RETRY_STORE_STATUS_CODES{408, 429, 500, 502, 503, 504};
// Kind names of the Elasticsearch transport errors that are transient (the kind itself, not a
// kind derived from it).
inline constexpr std::array<std::string_view, 3> TRANSIENT_ELASTIC_TRANSPORT_ERROR_NAMES{
    "ConnectionError", "ConnectionTimeout", "SniffingError"};
}  // namespace detail

// The current rows of the vector store among `memory_ids` (each with its identifier, text and
// metadata); an identifier without a row in the answer has no row any more.
using MemoryMaintenanceRowReader =
    std::function<zelk::aio::Task<std::vector<zelk_core::Chunk>>(std::vector<std::string> memory_ids)>;

// The scanner as a retry store when it offers the three retry operations, else null.
MemoryMaintenanceMutationRetryStore* _resolve_maintenance_mutation_retry_store(
    store::BaseMemoryMaintenanceStoreScanner& scanner) noexcept;

// Loads at most 100 stored retries and synchronises them in one call of `coordinator` (the plain
// one: a record that fails again simply stays stored), then resolves the records that succeeded
// and logs "memory_maintenance_knowledge_retry_replayed loaded=%s resolved=%s". Nothing loaded:
// nothing else happens. A "replace" is replayed from the row as it is now (`read_rows`), since the
// stored snapshot may be older than the row; a "replace" whose row is gone is replayed as a
// "delete" of the snapshot and resolved when that succeeds. "delete" records replay their
// snapshot. Ordinary errors are logged under "replay" and end the replay, not the run.
zelk::aio::Task<void> _replay_maintenance_mutation_retries(
    std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator, MemoryMaintenanceMutationRetryStore* retry_store,
    MemoryMaintenanceRowReader read_rows);

// Hands the whole result to the store, which records its failed rows; ordinary errors are logged
// under "persist" and swallowed.
zelk::aio::Task<void> _persist_maintenance_mutation_failures(MemoryMaintenanceMutationRetryStore* retry_store,
                                                             MemoryMaintenanceMutationResult result);

// "memory_maintenance_knowledge_retry_<operation>_transient_failure error_type=%s error=%s" at
// warning, or "..._<operation>_failed ..." at error with the handled error.
void _log_maintenance_retry_store_failure(std::string_view operation, const std::exception& error);

// Transient: a connection failure or time-out (zelk::ConnectionError, zelk::TimeoutError and their
// kinds), an HTTP status of 408, 429, 500, 502, 503 or 504, or an Elasticsearch transport error
// whose own kind is a failed connection, a connection time-out or a failed node discovery.
bool _is_transient_maintenance_retry_store_error(const std::exception& error);
// The HTTP status an error carries (an Elasticsearch answer's, or an HTTP client's), or none.
std::optional<int> _retry_store_error_status_code(const std::exception& error);

// The record ids of `retries` (load order, repeats kept) whose action is the one the result
// synchronised for their memory id; a row synchronised both ways counts as deleted.
std::vector<std::string> _successful_maintenance_retry_record_ids(
    const std::vector<MemoryMaintenanceMutationRetry>& retries, const MemoryMaintenanceMutationResult& result);

}  // namespace zelk_memory::memory_maintenance
