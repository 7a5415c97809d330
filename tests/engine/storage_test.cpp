// The engine's SQLite history store and its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/mem0/memory/fair_mutex.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk_testing/sqlite_statement_log.hpp>
#include <zelk_testing/temp_dir.hpp>

namespace engine_test {
namespace {

using zelk::Value;
namespace mem0 = zelk::mem0;

TEST(SqliteConnection, DataChangesOpenATransactionThatCommitOrRollbackEnds) {
  mem0::SqliteConnection db(":memory:");
  db.execute("CREATE TABLE t (k TEXT, v INTEGER)");
  EXPECT_FALSE(db.in_transaction());
  auto inserted = db.executemany("INSERT INTO t VALUES (?, ?)", {{Value("a"), Value(1)}, {Value("b"), Value(2)}});
  EXPECT_EQ(inserted.rowcount(), 2);
  EXPECT_TRUE(db.in_transaction());
  db.rollback();
  EXPECT_EQ(db.execute("SELECT count(*) FROM t").fetchone()->at(0), Value(0));

  db.execute("INSERT INTO t VALUES (?, ?)", {Value("a"), Value(1)});
  db.commit();
  EXPECT_FALSE(db.in_transaction());
  db.execute("BEGIN IMMEDIATE");
  EXPECT_EQ(db.execute("UPDATE t SET v = v + 1 WHERE k = ?", {Value("a")}).rowcount(), 1);
  db.commit();

  auto cursor = db.execute("SELECT k, v, NULL, 1.5 FROM t");
  EXPECT_EQ(cursor.rowcount(), -1);
  EXPECT_EQ(*cursor.fetchone(), (mem0::SqliteCursor::Row{Value("a"), Value(2), Value(), Value(1.5)}));
  EXPECT_FALSE(cursor.fetchone().has_value());

  EXPECT_THROW(db.execute("SELECT * FROM missing"), mem0::OperationalError);
  EXPECT_THROW(db.execute("SELECT ?", {}), zelk::RuntimeError);
  db.close();
  EXPECT_THROW(db.execute("SELECT 1"), zelk::RuntimeError);
}

TEST(SqliteConnection, InterruptAbortsTheRunningStatementFromAnotherThread) {
  mem0::SqliteConnection db(":memory:");
  auto running = std::async(std::launch::async, [&db] {
    db.execute("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  });
  // An interrupt that arrives before the statement starts has no effect, so repeat it.
  while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) db.interrupt();
  try {
    running.get();
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "interrupted");
  }
  EXPECT_EQ(db.execute("SELECT 7").fetchone()->at(0), Value(7));
}

// The runs counts of the statements the log took that begin with `prefix`, in order.
std::vector<int> runs_of(zelk::testing::SqliteStatementLog& log, const std::string& prefix) {
  std::vector<int> out;
  for (const auto& run : zelk::testing::SqliteStatementLog::starting_with(log.take(), prefix)) out.push_back(run.runs);
  return out;
}

// One prepared statement serves every run of the same text: with other values, after a run that
// failed in SQLite or in binding, and after another connection changed the table under it.
TEST(SqliteConnection, RunsEachStatementFromOnePreparationAcrossRunsAndFailures) {
  zelk::testing::TempDir dir;
  const std::string path = (dir.path() / "t.db").string();
  zelk::testing::SqliteStatementLog log;
  mem0::SqliteConnection db(path);
  db.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)");
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  for (int i = 0; i < 50; ++i) db.execute(insert, {Value("k" + std::to_string(i)), Value(i)});
  db.commit();
  try {
    db.execute(insert, {Value("k7"), Value(7)});
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: t.k");
  }
  db.rollback();
  EXPECT_THROW(db.execute(insert, {Value("k50"), Value(zelk::ValueList{})}), zelk::TypeError);
  db.execute(insert, {Value("k50"), Value(50)});
  db.commit();
  std::vector<int> expected(52);
  for (int i = 0; i < 52; ++i) expected[i] = i + 1;
  EXPECT_EQ(runs_of(log, "INSERT"), expected);

  // Fails on its third row, then runs again once that row is gone.
  const std::string select = "SELECT CASE WHEN v = 2 THEN abs(-9223372036854775807 - 1) ELSE v END FROM t ORDER BY v";
  try {
    db.execute(select);
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "integer overflow");
  }
  mem0::SqliteConnection other(path, 0.0);  // would fail at once on a lock left behind
  other.execute("DELETE FROM t WHERE v = 2");
  other.commit();
  EXPECT_EQ(db.execute(select).fetchall().size(), 50u);
  EXPECT_EQ(runs_of(log, "SELECT CASE"), (std::vector<int>{1, 2}));
  // The kept insert is compiled again for the table as it is now.
  other.execute("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'w'");
  other.commit();
  try {
    db.execute(insert, {Value("k2"), Value(2)});
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "table t has 3 columns but 2 values were supplied");
  }
  db.rollback();
}

// The cache keeps the most recent statements only (the retention's deletes name a different
// number of rows each time), and closing finalizes what it keeps.
TEST(SqliteConnection, KeepsACacheFullOfStatementsAtMostAndFinalizesThemOnClose) {
  mem0::SqliteConnection db(":memory:");
  db.execute("CREATE TABLE t (k INTEGER)");
  db.execute("INSERT INTO t VALUES (1), (2), (3)");
  for (std::size_t n = 1; n <= 2 * mem0::SqliteConnection::STATEMENT_CACHE_SIZE; ++n) {
    std::string in_list = "?";
    for (std::size_t i = 1; i < n; ++i) in_list += ", ?";
    EXPECT_EQ(db.execute("SELECT count(*) FROM t WHERE k IN (" + in_list + ")", std::vector<Value>(n, Value(2)))
                  .fetchone()
                  ->at(0),
              Value(1));
  }
  EXPECT_EQ(db.cached_statements(), mem0::SqliteConnection::STATEMENT_CACHE_SIZE);
  EXPECT_EQ(db.execute("SELECT count(*) FROM t WHERE k IN (?)", {Value(3)}).fetchone()->at(0), Value(1));
  db.close();
  EXPECT_EQ(db.cached_statements(), 0u);
  EXPECT_THROW(db.execute("SELECT count(*) FROM t WHERE k IN (?)", {Value(3)}), zelk::RuntimeError);
}

TEST(HistoryStore, WritesCommittedRowsWithFreshIdsIntoTheSharedTable) {
  const auto path = std::filesystem::temp_directory_path() / ("zelk-history-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  {
    mem0::SQLiteManager store(path.string());
    EXPECT_EQ(store.db_path(), path.string());
    store.add_history("m1", std::nullopt, "Likes tea", "ADD", {.created_at = "2025-01-01T00:00:00.000000+00:00", .role = "user"});
    store.add_history("m1", "Likes tea", std::nullopt, "DELETE",
                      {.updated_at = "2025-01-02T00:00:00.000000+00:00", .actor_id = "u1", .is_deleted = 1});
    EXPECT_FALSE(store.connection().in_transaction());
  }
  // A second store on the same file sees both rows and keeps the table.
  mem0::SQLiteManager again(path.string());
  auto rows = again.get_history("m1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["event"], "ADD");
  EXPECT_EQ(rows[0]["old_memory"], nullptr);
  EXPECT_EQ(rows[0]["role"], "user");
  EXPECT_EQ(rows[0]["is_deleted"], 0);
  EXPECT_EQ(rows[1]["is_deleted"], 1);
  EXPECT_EQ(rows[1]["actor_id"], "u1");
  EXPECT_EQ(rows[1]["new_memory"], nullptr);
  EXPECT_NE(rows[0]["id"], rows[1]["id"]);
  EXPECT_EQ(rows[0]["id"].get<std::string>().size(), 36u);
  {
    std::lock_guard lock(again._lock());
    auto columns = again.connection().execute("SELECT name FROM pragma_table_info('history')");
    std::vector<std::string> names;
    for (const auto& row : columns) names.push_back(row[0].as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "memory_id", "old_memory", "new_memory", "event",
                                               "created_at", "updated_at", "is_deleted", "actor_id", "role"}));
  }

  // ":memory:" and none are private databases.
  mem0::SQLiteManager a(std::nullopt), b(":memory:");
  a.add_history("m", std::nullopt, "x", "ADD");
  EXPECT_EQ(a.db_path(), ":memory:");
  EXPECT_TRUE(b.get_history("m").empty());
  std::filesystem::remove(path);
}

// A closed store finalized its statements and refuses work; a store opened again on the file
// reads what the first one wrote and writes on.
TEST(HistoryStore, ClosedRefusesWorkAndAStoreOpenedAgainCarriesOn) {
  zelk::testing::TempDir dir;
  const std::string path = (dir.path() / "history.db").string();
  {
    mem0::SQLiteManager store(path);
    store.add_history("m1", std::nullopt, "Likes tea", "ADD");
    EXPECT_EQ(store.get_history("m1").size(), 1u);
    store.close();
    EXPECT_EQ(store.connection().cached_statements(), 0u);
    for (const std::function<void()>& use : std::initializer_list<std::function<void()>>{
             [&] { store.add_history("m1", "Likes tea", "Likes green tea", "UPDATE"); },
             [&] { store.get_history("m1"); }}) {
      try {
        use();
        ADD_FAILURE();
      } catch (const zelk::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
      }
    }
  }
  mem0::SQLiteManager again(path);
  again.add_history("m1", "Likes tea", "Likes green tea", "UPDATE");
  const auto rows = again.get_history("m1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["new_memory"], "Likes green tea");
}

// Waits until `count` threads are queued behind the holder. Nothing signals a thread blocked in
// lock(), so this spins on the count.
void wait_for_waiting(const mem0::FairMutex& mutex, std::size_t count) {
  while (mutex.waiting() != count) std::this_thread::yield();
}

// The engine's history lock hands itself over in order of arrival: threads that wait when the
// holder unlocks go before the holder's next lock(), and try_lock() never jumps the queue.
TEST(FairMutex, HandsItselfOverInOrderOfArrival) {
  mem0::FairMutex mutex;
  std::vector<std::string> order;  // written under `mutex`
  std::promise<void> release_first;
  std::shared_future<void> first_released = release_first.get_future().share();
  mutex.lock();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&mutex, &order, first_released, i] {
      std::lock_guard guard(mutex);
      order.push_back("waiter " + std::to_string(i));
      if (i == 0) first_released.wait();  // holds the lock until the checks below are done
    });
    wait_for_waiting(mutex, i + 1);
  }
  mutex.unlock();
  EXPECT_FALSE(mutex.try_lock());  // the first waiter's turn, whether it woke yet or not
  threads.emplace_back([&mutex, &order] {  // the former holder comes back
    std::lock_guard guard(mutex);
    order.push_back("holder");
  });
  wait_for_waiting(mutex, 3);
  release_first.set_value();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 0", "waiter 1", "waiter 2", "holder"}));
  EXPECT_EQ(mutex.waiting(), 0u);
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace engine_test
