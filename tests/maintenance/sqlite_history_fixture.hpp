#pragma once
// Shared pieces of the history-retention tests: an engine history store on a real database file
// in a private folder, rows seeded into it, access to the store's single transactions, a lock
// that can hold the pass before a chosen transaction, and a connection that records what runs
// on it and can be told to fail or to run until interrupted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/mem0/memory/storage.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/value.hpp>
#include "memory_maintenance/sqlite_history.hpp"
#include <zelk_testing/temp_dir.hpp>

namespace zelk::testing {

struct SQLiteHistoryRetentionStoreAccess {
  using Store = zelk_memory::memory_maintenance::Mem0SQLiteHistoryRetentionStore;
  static void ensure_lifecycle_support(Store& store) { store._ensure_lifecycle_support(); }
  static std::int64_t backfill_one_batch(Store& store, const py::DateTime& started_at) {
    return store._backfill_one_batch(started_at);
  }
  static std::optional<std::pair<std::int64_t, std::int64_t>> delete_one_batch(Store& store,
                                                                               const py::DateTime& cutoff) {
    return store._delete_one_batch(cutoff);
  }
  static std::pair<std::int64_t, std::int64_t> database_page_statistics(Store& store) {
    return store._database_page_statistics();
  }
  static bool async_connection_published(Store& store) {
    std::lock_guard guard(store._async_connection->mutex);
    return store._async_connection->connection != nullptr;
  }
};

}  // namespace zelk::testing

namespace sqlite_history_fixture {

namespace mm = zelk_memory::memory_maintenance;
namespace mem0 = zelk::mem0;
using Access = zelk::testing::SQLiteHistoryRetentionStoreAccess;
using mm::Mem0SQLiteHistoryRetentionStore;
using zelk::Value;
using zelk::py::DateTime;

// A recorded time long before any pass of the tests, and the start the tests give their passes.
inline const std::string kLongAgo = "2020-01-01T00:00:00.000000Z";
inline DateTime pass_start() { return DateTime(2026, 1, 1, 0, 0, 0, 0, zelk::py::UTC); }

// A connection that forwards to a real one, records every statement ("COMMIT" and "ROLLBACK"
// included), and can be told to fail a statement or to keep one running until it is interrupted.
class ScriptedConnection final : public mm::detail::SQLiteConnection {
 public:
  explicit ScriptedConnection(std::shared_ptr<mm::detail::SQLiteConnection> real) : real_(std::move(real)) {}

  // The next statement that begins with `prefix` fails with SQLite's error `message` instead.
  void fail_on(std::string prefix, std::string message = "injected failure") {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(prefix), std::move(message));
  }
  // Called on the connection's thread before each statement ("COMMIT" and "ROLLBACK" included),
  // with the statement's text.
  void before_each(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    before_each_ = std::move(hook);
  }
  // Statements that begin with `prefix` run a real statement that only an interrupt ends.
  void hang_on(std::string prefix) {
    std::lock_guard lock(mutex_);
    hang_prefix_ = std::move(prefix);
  }
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& s : statements()) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  // Blocks until interrupt() has been called at least once.
  void wait_for_interrupt() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return interrupts_ > 0; });
  }
  // Blocks until a statement of hang_on() is running.
  void wait_until_hanging() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hanging_; });
  }
  void wait_for_close() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  mm::detail::SQLiteCursor execute(const std::string& sql, const std::vector<Value>& parameters) override {
    if (hangs(sql)) return run_until_interrupted();
    check(sql);
    return real_->execute(sql, parameters);
  }
  mm::detail::SQLiteCursor executemany(const std::string& sql,
                                       const std::vector<std::vector<Value>>& parameters) override {
    check(sql);
    return real_->executemany(sql, parameters);
  }
  void commit() override {
    check("COMMIT");
    real_->commit();
  }
  void rollback() override {
    check("ROLLBACK");
    real_->rollback();
  }
  void close() override {
    real_->close();
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      ++interrupts_;
      changed_.notify_all();
    }
    real_->interrupt();
  }

 private:
  bool hangs(const std::string& sql) {
    std::lock_guard lock(mutex_);
    return !hang_prefix_.empty() && sql.rfind(hang_prefix_, 0) == 0;
  }
  void check(const std::string& sql) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_each_;
    }
    if (hook) hook(sql);
    std::lock_guard lock(mutex_);
    statements_.push_back(sql);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (sql.rfind(it->first, 0) != 0) continue;
      const std::string message = it->second;
      failures_.erase(it);
      throw mem0::OperationalError(message);
    }
  }
  // Real statements of a few milliseconds each, back to back, until one of them is interrupted.
  // An interrupt that falls between two of them would be lost by SQLite (it only stops a running
  // statement), so such an interrupt ends the wait the way SQLite would have.
  mm::detail::SQLiteCursor run_until_interrupted() {
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = interrupts_;
      hanging_ = true;
      changed_.notify_all();
    }
    for (;;) {
      real_->execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) "
                     "SELECT count(*) FROM c",
                     {});
      std::lock_guard lock(mutex_);
      if (interrupts_ > seen) throw mem0::OperationalError("interrupted");
    }
  }

  std::shared_ptr<mm::detail::SQLiteConnection> real_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> statements_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::function<void(const std::string&)> before_each_;
  std::string hang_prefix_;
  std::size_t interrupts_ = 0;
  bool hanging_ = false;
  bool closed_ = false;
};

// The engine's lock with a stop before a chosen acquisition: the pass waits there (without the
// lock, so the engine keeps writing) until resume().
class SteppedLock final : public mm::detail::SQLiteConnectionLock {
 public:
  explicit SteppedLock(std::shared_ptr<mm::detail::SQLiteConnectionLock> inner) : inner_(std::move(inner)) {}

  // Acquisition number `n` (1 is the first) waits; 0 lets every acquisition through.
  void stop_before(int n) {
    std::lock_guard lock(mutex_);
    stop_at_ = n;
  }
  void wait_until_stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopped_; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    stop_at_ = 0;
    changed_.notify_all();
  }
  int acquisitions() const {
    std::lock_guard lock(mutex_);
    return acquisitions_;
  }

  void lock() override {
    {
      std::unique_lock lock(mutex_);
      ++acquisitions_;
      if (acquisitions_ == stop_at_) {
        stopped_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stop_at_ != acquisitions_; });
      }
    }
    inner_->lock();
  }
  void unlock() override { inner_->unlock(); }

 private:
  std::shared_ptr<mm::detail::SQLiteConnectionLock> inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int stop_at_ = 0;
  int acquisitions_ = 0;
  bool stopped_ = false;
};

// While alive, the workers of asynchronous passes open their connections through `wrap` (a
// real connection to the file, wrapped), and the last one opened is kept.
class WorkerConnections {
 public:
  WorkerConnections() {
    previous_ = mm::detail::set_sqlite_maintenance_connection_opener([this](const std::string& path) {
      auto connection = std::make_shared<ScriptedConnection>(mm::_open_sqlite_maintenance_connection(path));
      if (prepare) prepare(*connection);
      std::unique_lock lock(mutex_);
      opened_.push_back(connection);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      return connection;
    });
  }
  ~WorkerConnections() { mm::detail::set_sqlite_maintenance_connection_opener(std::move(previous_)); }
  WorkerConnections(const WorkerConnections&) = delete;
  WorkerConnections& operator=(const WorkerConnections&) = delete;

  // Scripts each connection before the worker gets it.
  std::function<void(ScriptedConnection&)> prepare;

  // Keeps the next workers inside their opening until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void wait_until_opening() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !opened_.empty(); });
  }
  std::shared_ptr<ScriptedConnection> last() const {
    std::lock_guard lock(mutex_);
    return opened_.empty() ? nullptr : opened_.back();
  }

 private:
  mm::detail::SQLiteMaintenanceConnectionOpener previous_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<ScriptedConnection>> opened_;
  bool held_ = false;
};

// An engine history store on a database file in a private folder.
class HistoryFile {
 public:
  HistoryFile() : path_((dir_.path() / "history.db").string()), engine_(std::make_shared<mem0::SQLiteManager>(path_)) {}

  mem0::SqliteConnection& sql() { return engine_->connection(); }

  std::shared_ptr<mm::detail::SQLiteConnection> engine_connection() {
    return mm::detail::sqlite_connection(std::shared_ptr<mem0::SqliteConnection>(engine_, &engine_->connection()));
  }
  std::shared_ptr<mm::detail::SQLiteConnectionLock> engine_lock() { return mm::detail::engine_connection_lock(engine_); }

  // A store on the engine's connection, lock and file, as the entry point builds it.
  std::unique_ptr<Mem0SQLiteHistoryRetentionStore> store(
      std::shared_ptr<mm::detail::SQLiteConnection> connection = nullptr,
      std::shared_ptr<mm::detail::SQLiteConnectionLock> lock = nullptr) {
    return std::make_unique<Mem0SQLiteHistoryRetentionStore>(mm::Mem0SQLiteHistoryRetentionStoreOptions{
        .connection = connection ? std::move(connection) : engine_connection(),
        .lock = lock ? std::move(lock) : engine_lock(),
        .database_path = path_});
  }

  // History rows "<prefix>00000" ... written as the engine writes them.
  void add_rows(const std::string& prefix, int count, int first = 0) {
    std::lock_guard guard(engine_->_lock());
    for (int i = first; i < first + count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "%05d", i);
      sql().execute("INSERT INTO history (id, memory_id, event) VALUES (?, ?, 'ADD')",
                    {Value(prefix + id), Value("m" + std::to_string(i))});
    }
    sql().commit();
  }
  // Gives the rows whose id begins with `prefix` the lifecycle time `recorded_at`.
  void record(const std::string& prefix, const std::string& recorded_at) {
    std::lock_guard guard(engine_->_lock());
    sql().execute("INSERT INTO zelk_memory_history_lifecycle (history_id, recorded_at) SELECT id, ? FROM history "
                  "WHERE id LIKE ? ON CONFLICT(history_id) DO UPDATE SET recorded_at = excluded.recorded_at",
                  {Value(recorded_at), Value(prefix + "%")});
    sql().commit();
  }
  std::int64_t count(const std::string& table, const std::string& where = "1") {
    std::lock_guard guard(engine_->_lock());
    return sql().execute("SELECT count(*) FROM " + table + " WHERE " + where, {}).fetchone()->at(0).as_int();
  }
  std::int64_t history_rows(const std::string& prefix = "") {
    return count("history", "id LIKE '" + prefix + "%'");
  }
  std::int64_t lifecycle_rows(const std::string& prefix = "") {
    return count("zelk_memory_history_lifecycle", "history_id LIKE '" + prefix + "%'");
  }
  bool has_object(const std::string& name) { return count("sqlite_master", "name = '" + name + "'") == 1; }
  std::vector<std::pair<std::string, std::string>> state() {
    std::lock_guard guard(engine_->_lock());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : sql().execute(
             "SELECT state_key, state_value FROM zelk_memory_history_lifecycle_state ORDER BY state_key", {}))
      out.emplace_back(row.at(0).as_string(), row.at(1).as_string());
    return out;
  }
  void set_state(const std::string& key, const std::string& value) {
    std::lock_guard guard(engine_->_lock());
    sql().execute("INSERT OR REPLACE INTO zelk_memory_history_lifecycle_state VALUES (?, ?)", {Value(key), Value(value)});
    sql().commit();
  }
  // The whole contents of the history and lifecycle tables, to compare before and after.
  std::string snapshot() {
    std::lock_guard guard(engine_->_lock());
    std::string out;
    for (const auto& row : sql().execute("SELECT id FROM history ORDER BY id", {})) out += row.at(0).as_string() + ";";
    out += "|";
    if (sql().execute("SELECT 1 FROM sqlite_master WHERE name = 'zelk_memory_history_lifecycle'", {}).fetchone())
      for (const auto& row :
           sql().execute("SELECT history_id, recorded_at FROM zelk_memory_history_lifecycle ORDER BY history_id", {}))
        out += row.at(0).as_string() + "=" + row.at(1).as_string() + ";";
    return out;
  }

  std::int64_t schema_version() {
    std::lock_guard guard(engine_->_lock());
    return sql().execute("PRAGMA schema_version", {}).fetchone()->at(0).as_int();
  }

  zelk::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<mem0::SQLiteManager> engine_;
};

class HistoryDatabase : public ::testing::Test, public HistoryFile {};

}  // namespace sqlite_history_fixture
