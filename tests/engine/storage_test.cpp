// The engine's SQLite history store and its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/mem0/memory/fair_mutex.hpp>
#include <zelk/mem0/memory/storage.hpp>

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
  EXPECT_EQ(again.declared_parameters("add_history")->names().size(), 9u);

  // ":memory:" and none are private databases.
  mem0::SQLiteManager a(std::nullopt), b(":memory:");
  a.add_history("m", std::nullopt, "x", "ADD");
  EXPECT_EQ(a.db_path(), ":memory:");
  EXPECT_TRUE(b.get_history("m").empty());
  std::filesystem::remove(path);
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
