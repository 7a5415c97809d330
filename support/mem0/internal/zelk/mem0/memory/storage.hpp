#pragma once
// The engine's history store on SQLite: one connection, guarded by `_lock()`; every use of the
// connection holds it, and every write is committed before it is released. The library's
// retention job shares connection, lock and file.
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/mem0/memory/fair_mutex.hpp>
#include <zelk/mem0/memory/options.hpp>
#include <zelk/value.hpp>

struct sqlite3;

namespace zelk {
class SqliteStatementCache;
}  // namespace zelk

namespace zelk::mem0 {

// A failure reported by SQLite, with SQLite's own message ("interrupted", "no such table: t",
// "database is locked", ...), as Python's sqlite3.OperationalError.
class OperationalError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string_view kind() const noexcept override { return "OperationalError"; }
};

// The outcome of one executed statement: its selected rows, read one by one or iterated, and
// the number of rows a data change changed (-1 for other statements).
class SqliteCursor {
 public:
  using Row = std::vector<Value>;
  SqliteCursor() = default;
  SqliteCursor(std::vector<Row> rows, std::int64_t rowcount)
      : rows_(std::move(rows)), rowcount_(rowcount) {}

  std::int64_t rowcount() const noexcept { return rowcount_; }
  // The next row not yet read, none when no row is left.
  std::optional<Row> fetchone();
  std::vector<Row> fetchall();
  std::vector<Row>::const_iterator begin() const { return rows_.begin() + static_cast<std::ptrdiff_t>(next_); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  std::int64_t rowcount_ = -1;
};

// One SQLite connection with the transaction rules of Python's sqlite3 module: a data change
// (INSERT, UPDATE, DELETE, REPLACE) opens a transaction when none is open, and commit ends it;
// an explicit "BEGIN IMMEDIATE" works as well. Not thread-safe by itself: hold the owner's lock
// (interrupt() excepted). SQLite failures raise OperationalError; use of a closed connection
// raises RuntimeError.
//
// The connection keeps the statements it ran last prepared, by their SQL text (at most
// STATEMENT_CACHE_SIZE), so that a statement run on every operation is compiled once; they are
// finalized when the connection closes.
class SqliteConnection {
 public:
  using Row = SqliteCursor::Row;
  static constexpr std::size_t STATEMENT_CACHE_SIZE = 32;

  // ":memory:" opens a private in-memory database. A locked database is waited for up to
  // `busy_timeout_seconds` before the statement fails.
  explicit SqliteConnection(const std::string& path, double busy_timeout_seconds = 5.0);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs one statement with "?" parameters (null, bool, int, real, text).
  SqliteCursor execute(const std::string& sql, const std::vector<Value>& params = {});
  // Runs one statement once per parameter set; rowcount is the sum of the changes.
  SqliteCursor executemany(const std::string& sql, const std::vector<std::vector<Value>>& rows);
  void commit();
  void rollback();
  // Rolls back an open transaction and closes; later operations raise RuntimeError.
  void close();
  // Aborts the statement running on the connection; safe from another thread while the
  // connection is open. The statement fails with "interrupted".
  void interrupt();
  bool in_transaction() const;
  bool closed() const noexcept { return db_ == nullptr; }
  // Statements kept prepared right now.
  std::size_t cached_statements() const noexcept;

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<SqliteStatementCache> statements_;
};

class SQLiteManager : public RuntimeObject {
 public:
  // Opens the database at `db_path` (":memory:" or none: a private in-memory one) and creates the
  // "history" table when missing.
  explicit SQLiteManager(std::optional<std::string> db_path);

  SqliteConnection& connection() noexcept { return *connection_; }
  // Handed over in order of arrival, so that a write waits for at most the retention batch in
  // progress.
  FairMutex& _lock() noexcept { return lock_; }
  const std::string& db_path() const noexcept { return db_path_; }

  // Writes one history row with a fresh UUID4 id. Blocking; takes `_lock()`.
  void add_history(std::string memory_id, std::optional<std::string> old_memory,
                   std::optional<std::string> new_memory, std::string event,
                   HistoryRowOptions options = {});
  // The rows of one memory, oldest first, as maps of the table's columns.
  Json get_history(const std::string& memory_id);
  void close();

  std::string type_name() const override { return "SQLiteManager"; }

 private:
  std::string db_path_;
  FairMutex lock_;
  std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace zelk::mem0
