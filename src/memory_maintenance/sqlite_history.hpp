#pragma once
// Retention of the in-process engine's SQLite history. The engine's `history` table grows with
// every add, update and delete; retention keeps it bounded without touching the engine's schema
// beyond two triggers: a lifecycle companion table records when each history row was written
// (filled by the triggers, and once by a backfill for rows written before them), and each pass
// deletes the rows recorded at or before its cutoff, in transactions of at most 1000 rows that
// hold the engine's connection lock, so the engine's own writes wait at most one batch.
//
//   // on a scheduled run, with a freshly built memory client:
//   SQLiteHistoryRetentionRunResult result =
//       co_await run_mem0_sqlite_history_retention(memory_client, settings.retention_days());
//
// The asynchronous pass runs on a worker thread over a connection of its own to the same file;
// cancelling it interrupts the worker's statement and waits for the worker to end.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/value.hpp>
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/sqlite_history_result.hpp"

namespace zelk_memory::clients {
class BaseMemoryClient;
}
namespace zelk::testing {
struct SQLiteHistoryRetentionStoreAccess;
}

namespace zelk_memory::memory_maintenance {

namespace detail {

// Companion objects inside the engine's history database. They outlive every pass and process.
inline constexpr std::string_view HISTORY_LIFECYCLE_TABLE = "zelk_memory_history_lifecycle";
inline constexpr std::string_view HISTORY_LIFECYCLE_INDEX = "zelk_memory_history_lifecycle_recorded_at";
inline constexpr std::string_view HISTORY_LIFECYCLE_TRIGGER = "zelk_memory_history_lifecycle_after_insert";
inline constexpr std::string_view HISTORY_LIFECYCLE_DELETE_TRIGGER = "zelk_memory_history_lifecycle_after_delete";
inline constexpr std::string_view HISTORY_LIFECYCLE_STATE_TABLE = "zelk_memory_history_lifecycle_state";
// Keys and values of the state table.
inline constexpr std::string_view BACKFILL_HISTORY_ID_CURSOR_STATE_KEY = "legacy_backfill_history_id_cursor";
inline constexpr std::string_view BACKFILL_STATUS_STATE_KEY = "legacy_backfill_status";
inline constexpr std::string_view BACKFILL_COMPLETE_STATE_VALUE = "complete";
inline constexpr std::string_view LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY = "lifecycle_trigger_schema_version";
inline constexpr std::string_view LIFECYCLE_TRIGGER_SCHEMA_VERSION = "1";
// Rows of one backfill or delete selection, and so of one write transaction.
inline constexpr std::int64_t HISTORY_RETENTION_BATCH_SIZE = 1000;
// How long the worker connection waits on a database locked by another connection.
inline constexpr double SQLITE_HISTORY_MAINTENANCE_BUSY_TIMEOUT_SECONDS = 0.2;
inline constexpr std::string_view IN_MEMORY_SQLITE_PATH = ":memory:";
inline constexpr std::string_view SQLITE_BEGIN_IMMEDIATE_STATEMENT = "BEGIN IMMEDIATE";

// The outcome of one statement as retention reads it: rowcount, fetchone and iteration.
using SQLiteCursor = zelk::mem0::SqliteCursor;

// The connection operations retention uses. SQLite's failures are raised as they come
// (zelk::mem0::OperationalError). interrupt() is the one operation called from another thread.
class SQLiteConnection {
 public:
  virtual ~SQLiteConnection() = default;
  virtual SQLiteCursor execute(const std::string& sql, const std::vector<zelk::Value>& parameters) = 0;
  virtual SQLiteCursor executemany(const std::string& sql,
                                   const std::vector<std::vector<zelk::Value>>& parameters) = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() = 0;
  virtual void interrupt() = 0;
};

// The lock that serialises every use of one connection (std::lock_guard works on it).
class SQLiteConnectionLock {
 public:
  virtual ~SQLiteConnectionLock() = default;
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// A pass was cancelled: the worker starts no further transaction. Never reaches a caller.
class AsyncSQLiteHistoryRetentionCancelled : public zelk::Error {
 public:
  AsyncSQLiteHistoryRetentionCancelled() : zelk::Error("") {}
  std::string_view kind() const noexcept override { return "_AsyncSQLiteHistoryRetentionCancelled"; }
};

// A connection of the SQLite library as retention uses it (for the engine's own, a pointer that
// shares ownership with the engine's history store), and the engine's lock, which keeps its
// store alive.
std::shared_ptr<SQLiteConnection> sqlite_connection(std::shared_ptr<zelk::mem0::SqliteConnection> connection);
std::shared_ptr<SQLiteConnectionLock> engine_connection_lock(std::shared_ptr<zelk::mem0::SQLiteManager> history);

// Internal, for tests: how the worker of an asynchronous pass opens its connection. Answers
// the previous opener; an empty function restores _open_sqlite_maintenance_connection.
using SQLiteMaintenanceConnectionOpener = std::function<std::shared_ptr<SQLiteConnection>(const std::string&)>;
SQLiteMaintenanceConnectionOpener set_sqlite_maintenance_connection_opener(SQLiteMaintenanceConnectionOpener opener);

}  // namespace detail

// The same instant in UTC; a value without an offset is taken to be UTC already.
zelk::py::DateTime _normalize_utc_timestamp(const zelk::py::DateTime& value);
// The canonical lifecycle timestamp: exactly 27 characters, YYYY-MM-DDTHH:MM:SS.ffffffZ, so that
// text order is time order (the insert trigger writes the same form from SQLite's clock).
std::string _format_sqlite_timestamp(const zelk::py::DateTime& value);

// A new read-write connection to the file with the maintenance busy timeout.
std::shared_ptr<detail::SQLiteConnection> _open_sqlite_maintenance_connection(const std::string& database_path);

// Named-only constructor arguments of Mem0SQLiteHistoryRetentionStore, all required.
struct Mem0SQLiteHistoryRetentionStoreOptions {
  // The connection the synchronous pass runs on (the engine's own when the entry point builds it).
  std::shared_ptr<detail::SQLiteConnection> connection;
  // The engine's connection lock, held around every transaction of either pass.
  std::shared_ptr<detail::SQLiteConnectionLock> lock;
  // The database file; the asynchronous pass opens its worker connection on it.
  std::string database_path;
};

// Named-only arguments of a pass.
struct SQLiteHistoryRetentionRunOptions {
  std::int64_t retention_days = DEFAULT_MEMORY_RETENTION_DAYS;
  // The start of the pass (none: now, in UTC). Without an offset it is taken as UTC.
  std::optional<zelk::py::DateTime> run_started_at;
};

// One retention pass at a time over one history database. Borrows the connection and the lock
// and never closes the connection it was given.
class Mem0SQLiteHistoryRetentionStore {
 public:
  explicit Mem0SQLiteHistoryRetentionStore(Mem0SQLiteHistoryRetentionStoreOptions options);
  Mem0SQLiteHistoryRetentionStore(const Mem0SQLiteHistoryRetentionStore&) = delete;
  Mem0SQLiteHistoryRetentionStore& operator=(const Mem0SQLiteHistoryRetentionStore&) = delete;

  // A pass on the calling thread over the store's connection; it cannot be cancelled.
  // zelk::ValueError "retention_days must be at least 1" before any transaction; SQLite's
  // errors pass unchanged (batches committed before them stay).
  SQLiteHistoryRetentionRunResult run(SQLiteHistoryRetentionRunOptions options = {});
  // The same pass on a worker thread over a connection of its own to `database_path`. A
  // cancellation stops the worker at its next check point (interrupting a running statement)
  // and reaches the caller once the worker has ended and closed its connection; a second
  // cancellation stops waiting for the worker.
  zelk::aio::Task<SQLiteHistoryRetentionRunResult> run_async(SQLiteHistoryRetentionRunOptions options = {});

 private:
  friend struct zelk::testing::SQLiteHistoryRetentionStoreAccess;

  // The worker connection of the asynchronous pass in progress, shared with its worker.
  struct AsyncConnectionSlot {
    std::mutex mutex;
    std::shared_ptr<detail::SQLiteConnection> connection;
  };
  struct RunContext {
    zelk::py::DateTime started_at;
    zelk::py::DateTime cutoff;
    SQLiteHistoryRetentionRunResult result;
  };
  // Schema: companion tables, index and triggers, created or migrated in one transaction.
  void _ensure_lifecycle_support();
  void _ensure_lifecycle_triggers();
  bool _table_exists(std::string_view table_name);
  // A state value as stored, none when the key has no row.
  std::optional<zelk::Value> _get_lifecycle_state(std::string_view state_key);
  void _set_lifecycle_state(std::string_view state_key, zelk::Value state_value);
  void _mark_legacy_backfill_complete();
  bool _legacy_backfill_is_complete();

  // Batches: each one write transaction under the lock.
  std::int64_t _backfill_one_batch(const zelk::py::DateTime& started_at);
  std::vector<zelk::Value> _select_untracked_history_rows();
  std::optional<std::pair<std::int64_t, std::int64_t>> _delete_one_batch(const zelk::py::DateTime& cutoff);
  std::vector<zelk::Value> _select_eligible_history_ids(const zelk::py::DateTime& cutoff);
  std::pair<std::int64_t, std::int64_t> _database_page_statistics();
  // BEGIN IMMEDIATE, `body`, COMMIT, with the store's lock held by the caller.
  template <class Body>
  auto _write_transaction(Body body);

  // The pass.
  std::pair<zelk::py::DateTime, SQLiteHistoryRetentionRunResult> _run_retention(
      const SQLiteHistoryRetentionRunOptions& options, const std::atomic<bool>* cancel_requested);
  static RunContext _create_run_context(const SQLiteHistoryRetentionRunOptions& options);
  void _run_batches(RunContext& context, const std::atomic<bool>* cancel_requested);
  void _log_result(const zelk::py::DateTime& cutoff, const SQLiteHistoryRetentionRunResult& result) const;
  // The worker's body: opens, publishes, uses, clears and closes the worker connection.
  static std::pair<zelk::py::DateTime, SQLiteHistoryRetentionRunResult> _run_async_retention(
      std::shared_ptr<detail::SQLiteConnectionLock> lock, std::string database_path,
      std::shared_ptr<AsyncConnectionSlot> slot, SQLiteHistoryRetentionRunOptions options,
      std::shared_ptr<const std::atomic<bool>> cancel_requested);
  void _interrupt_async_connection();

  std::shared_ptr<detail::SQLiteConnection> _connection;
  std::shared_ptr<detail::SQLiteConnectionLock> _lock;
  std::string _database_path;
  std::shared_ptr<AsyncConnectionSlot> _async_connection;
};

// Raises the cancellation of a pass once `cancel_requested` is set; none never fires.
void _raise_if_sqlite_history_retention_cancelled(const std::atomic<bool>* cancel_requested);

// The persistent history file that a configuration's backend options (or a plain mapping's root)
// name: "history_db_path" when that is a text that is neither blank nor ":memory:", passed on
// untrimmed; none for anything else.
std::optional<std::string> resolve_persistent_mem0_history_db_path(const zelk::ValueMap& options);

// "sqlite-history:" and the canonical absolute path of the file (home expanded, symbolic links
// resolved as far as the path exists, "." and ".." removed); the file need not exist.
std::string build_sqlite_history_scheduler_key(const std::string& database_path);

// Builds the client's engine when it has not yet, and runs an asynchronous pass over the
// engine's own history file under the engine's lock. An in-memory history, or a client without
// a persistent SQLite history, gives a skipped result. Errors of the build and of the pass reach
// the caller unchanged.
zelk::aio::Task<SQLiteHistoryRetentionRunResult> run_mem0_sqlite_history_retention(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, std::int64_t retention_days);

// A value is a persistent path when it is a text that is not blank and not exactly ":memory:".
bool _is_persistent_path(const zelk::Value& database_path);

}  // namespace zelk_memory::memory_maintenance
