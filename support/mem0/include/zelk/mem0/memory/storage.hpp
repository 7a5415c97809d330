#pragma once
// The engine's history store on SQLite: one connection, guarded by `_lock()`; every use of the
// connection holds it, and every write is committed before it is released. The library's
// retention job shares connection, lock and file.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelk/mem0/memory/options.hpp>
#include <zelk/signature.hpp>
#include <zelk/value.hpp>

struct sqlite3;

namespace zelk::mem0 {

// One SQLite connection with the transaction rules of Python's sqlite3 module: a data change
// (INSERT, UPDATE, DELETE, REPLACE) opens a transaction when none is open, and commit ends it.
// Not thread-safe by itself: hold the owner's lock. SQLite failures become RuntimeError
// (OperationalError kind names are kept in the message).
class SqliteConnection {
 public:
  using Row = std::vector<Value>;

  // ":memory:" opens a private in-memory database.
  explicit SqliteConnection(const std::string& path);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Runs one statement with "?" parameters (null, bool, int, real, text) and answers its rows.
  std::vector<Row> execute(const std::string& sql, const std::vector<Value>& params = {});
  void executemany(const std::string& sql, const std::vector<std::vector<Value>>& rows);
  void commit();
  void rollback();
  void close();
  // Asks a statement running on another thread to stop.
  void interrupt();
  bool in_transaction() const;
  bool closed() const noexcept { return db_ == nullptr; }
  // Rows changed by the last data change.
  std::int64_t changes() const;

 private:
  sqlite3* db_ = nullptr;
};

class SQLiteManager : public RuntimeObject, public DeclaredOperations {
 public:
  // Opens the database at `db_path` (":memory:" or none: a private in-memory one) and creates the
  // "history" table when missing.
  explicit SQLiteManager(std::optional<std::string> db_path);

  SqliteConnection& connection() noexcept { return *connection_; }
  std::mutex& _lock() noexcept { return lock_; }
  const std::string& db_path() const noexcept { return db_path_; }

  // Writes one history row with a fresh UUID4 id. Blocking; takes `_lock()`.
  void add_history(std::string memory_id, std::optional<std::string> old_memory,
                   std::optional<std::string> new_memory, std::string event,
                   HistoryRowOptions options = {});
  // The rows of one memory, oldest first, as maps of the table's columns.
  Json get_history(const std::string& memory_id);
  void close();

  std::string type_name() const override { return "SQLiteManager"; }
  // "add_history": memory_id, old_memory, new_memory, event, then named-only created_at,
  // updated_at, actor_id, role, is_deleted.
  std::optional<Signature> declared_parameters(std::string_view name) const override;

 private:
  std::string db_path_;
  std::mutex lock_;
  std::unique_ptr<SqliteConnection> connection_;
};

}  // namespace zelk::mem0
