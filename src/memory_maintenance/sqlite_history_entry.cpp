// The outside face of history retention: which history file a configuration names, the
// scheduler key of that file, and a pass over the history of a memory client's engine.
#include <filesystem>
#include <system_error>

#include <zelk/py/path.hpp>
#include <zelk/py/text.hpp>
#include <zelk_core/detail/logger.hpp>
#include "backends/mem0/defaults.hpp"
#include "clients/engine_history_store.hpp"
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_client.hpp>
#include "memory_maintenance/sqlite_history.hpp"
#include <zelk/mem0/memory/storage.hpp>

namespace zelk_memory::memory_maintenance {

namespace {

namespace fs = std::filesystem;
using zelk::Value;

zelk_core::Logger& logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static auto& log = *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.memory_maintenance.sqlite_history"));
  return *log;
}

SQLiteHistoryRetentionRunResult skipped() { return SQLiteHistoryRetentionRunResult{.skipped = true}; }

}  // namespace

bool _is_persistent_path(const Value& database_path) {
  return database_path.is_string() && !zelk::py::strip(database_path.as_string()).empty() &&
         database_path.as_string() != detail::IN_MEMORY_SQLITE_PATH;
}

std::optional<std::string> resolve_persistent_mem0_history_db_path(const zelk::ValueMap& options) {
  const Value* path = options.find(backends::mem0::MEM0_HISTORY_DB_PATH_KEY);
  if (path == nullptr || !_is_persistent_path(*path)) return std::nullopt;
  return path->as_string();
}

std::string build_sqlite_history_scheduler_key(const std::string& database_path) {
  fs::path path = fs::absolute(zelk::py::expanduser(database_path));
  // Symbolic links resolved as far as the path exists; the rest normalised as written.
  std::error_code ignored;
  if (fs::path resolved = fs::weakly_canonical(path, ignored); !ignored) path = std::move(resolved);
  path = path.lexically_normal();
  // "data/" and "data" name the same file.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return "sqlite-history:" + path.string();
}

zelk::aio::Task<SQLiteHistoryRetentionRunResult> run_mem0_sqlite_history_retention(
    std::shared_ptr<clients::BaseMemoryClient> memory_client, std::int64_t retention_days) {
  // A client that builds its engine lazily builds it now, before its engine is looked at.
  std::shared_ptr<zelk::mem0::SQLiteManager> history;
  if (memory_client)
    if (auto handle = co_await memory_client->engine_history_store()) history = std::move(handle->sqlite);
  const std::optional<std::string> db_path = history ? std::optional(history->db_path()) : std::nullopt;
  if (db_path == detail::IN_MEMORY_SQLITE_PATH) {
    logger().debug("mem0_sqlite_history_retention_skipped reason=in_memory_database");
    co_return skipped();
  }
  if (!history || !_is_persistent_path(db_path ? Value(*db_path) : Value())) {
    logger().warning("mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=%s", db_path);
    co_return skipped();
  }
  // The engine's own file, lock and connection: the worker writes the very database the engine
  // writes, and every transaction of the pass keeps the engine's writes out.
  Mem0SQLiteHistoryRetentionStore store(
      {.connection = detail::sqlite_connection(
           std::shared_ptr<zelk::mem0::SqliteConnection>(history, &history->connection())),
       .lock = detail::engine_connection_lock(history),
       .database_path = *db_path});
  co_return co_await store.run_async({.retention_days = retention_days});
}

}  // namespace zelk_memory::memory_maintenance
