// The asynchronous history-retention pass on real database files: its worker connection, the
// engine writing while it runs, its cancellation at every stage, and databases it cannot use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

#include "sqlite_history_fixture.hpp"

namespace sqlite_history_async_test {
namespace {

using namespace sqlite_history_fixture;
namespace aio = zelk::aio;

const mm::SQLiteHistoryRetentionRunOptions kOptions{.retention_days = 30, .run_started_at = DateTime(2026, 1, 1)};

bool logged(const zelk::testing::LogCapture& logs, const std::string& prefix) {
  for (const auto& message : logs.messages())
    if (message.rfind(prefix, 0) == 0) return true;
  return false;
}

// 2500 legacy rows (three backfill batches) and 1500 rows recorded long ago (two delete
// batches), a store on them whose lock can stop the pass, and a loop to run it. A pass takes the
// engine's lock for: 1 the schema step, 2-4 the backfill batches, 5 the backfill call that
// records completion, 6-7 the delete batches, 8 the delete call that finds nothing due, 9 the
// page statistics.
class PassRig : public HistoryFile {
 public:
  PassRig() {
    add_rows("legacy", 2500);
    Access::ensure_lifecycle_support(*store());
    add_rows("old", 1500);
    record("old", kLongAgo);
    {
      // Forget what the triggers recorded, so the pass finds the legacy rows untracked.
      std::lock_guard guard(engine_->_lock());
      sql().execute("DELETE FROM zelk_memory_history_lifecycle WHERE history_id LIKE 'legacy%'", {});
      sql().commit();
    }
    engine_side_ = std::make_shared<ScriptedConnection>(engine_connection());
    lock_ = std::make_shared<SteppedLock>(engine_lock());
    retention_ = store(engine_side_, lock_);
  }

  aio::TaskHandle<mm::SQLiteHistoryRetentionRunResult> start(mm::SQLiteHistoryRetentionRunOptions options = kOptions) {
    return loop_.create_task(retention_->run_async(options));
  }
  // Runs the loop while a worker thread waits for something the pass does.
  void run_loop_until(std::function<void()> wait) { loop_.run_until_complete(aio::to_thread(std::move(wait))); }
  // Cancels the pass and lets the loop hand the cancellation to it.
  void cancel(aio::TaskHandle<mm::SQLiteHistoryRetentionRunResult>& task) {
    task.cancel();
    for (int turn = 0; turn < 10; ++turn) loop_.run_until_complete(aio::sleep(0));
  }
  void expect_cancelled(aio::TaskHandle<mm::SQLiteHistoryRetentionRunResult>& task) {
    EXPECT_THROW(loop_.run_until_complete(task.join()), aio::CancelledError);
  }
  void expect_worker_gone() {
    EXPECT_FALSE(Access::async_connection_published(*retention_));
    const auto worker = workers_.last();
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->closed());
    // The engine's own connection is never used by an asynchronous pass.
    EXPECT_TRUE(engine_side_->statements().empty());
  }

  aio::EventLoop loop_;
  WorkerConnections workers_;
  std::shared_ptr<ScriptedConnection> engine_side_;
  std::shared_ptr<SteppedLock> lock_;
  std::unique_ptr<Mem0SQLiteHistoryRetentionStore> retention_;
};

TEST(AsyncPass, RunsOnAWorkerConnectionThatItClosesAndLogsTheResult) {
  PassRig rig;
  zelk::testing::LogCapture logs;
  const auto result = rig.loop_.run_until_complete(rig.retention_->run_async(kOptions));
  EXPECT_EQ(result.backfilled_history_rows, 2500);
  EXPECT_EQ(result.backfill_batches, 3);
  EXPECT_EQ(result.deleted_history_rows, 1500);
  EXPECT_EQ(result.deleted_batches, 2);
  EXPECT_EQ(rig.lock_->acquisitions(), 9);
  EXPECT_TRUE(logged(logs, "mem0_sqlite_history_retention_finished database_path=" + rig.path_ +
                               " cutoff=2025-12-02T00:00:00+00:00 backfilled_history_rows=2500"));
  rig.expect_worker_gone();
  EXPECT_EQ(rig.history_rows("legacy"), 2500);
  EXPECT_EQ(rig.history_rows("old"), 0);
}

TEST(AsyncPass, RefusesARetentionBelowOneDayOnTheWorkerBeforeAnyTransaction) {
  PassRig rig;
  try {
    rig.loop_.run_until_complete(rig.retention_->run_async({.retention_days = 0}));
    ADD_FAILURE();
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "retention_days must be at least 1");
  }
  rig.expect_worker_gone();
  EXPECT_TRUE(rig.workers_.last()->statements().empty());
  EXPECT_EQ(rig.lock_->acquisitions(), 0);
}

TEST(AsyncPass, TheEngineKeepsWritingBetweenBatchesAndNothingNotDueIsDeleted) {
  PassRig rig;
  rig.lock_->stop_before(7);  // between the two delete batches
  auto task = rig.start();
  rig.run_loop_until([&] { rig.lock_->wait_until_stopped(); });
  for (int i = 0; i < 20; ++i) rig.engine_->add_history("m" + std::to_string(i), std::nullopt, "fact", "ADD");
  rig.lock_->resume();
  const auto result = rig.loop_.run_until_complete(task.join());
  EXPECT_EQ(result.deleted_history_rows, 1500);
  EXPECT_EQ(rig.history_rows(), 2500 + 20);
  // The engine's rows were stamped by the trigger as they were written.
  EXPECT_EQ(rig.count("zelk_memory_history_lifecycle", "history_id NOT LIKE 'legacy%' AND length(recorded_at) = 27"), 20);
  EXPECT_FALSE(rig.sql().in_transaction());
}

// An engine write that starts waiting for the lock while a delete batch holds it is written before
// the pass's next batch begins: the pass never takes the lock back past a waiting write.
TEST(AsyncPass, AnEngineWriteThatWaitsDuringABatchGoesBeforeTheNextBatch) {
  PassRig rig;
  mem0::SqliteConnection reader(rig.path_);
  std::thread writer;
  int history_deletes = 0;
  std::optional<std::int64_t> written_when_the_next_batch_began;
  rig.workers_.prepare = [&](ScriptedConnection& connection) {
    connection.before_each([&](const std::string& sql) {
      if (sql.rfind("DELETE FROM history ", 0) == 0 && ++history_deletes == 1) {
        // The first delete batch holds the engine's lock: the engine's write queues behind it.
        writer = std::thread([&] { rig.engine_->add_history("written-meanwhile", std::nullopt, "fact", "ADD"); });
        while (rig.engine_->_lock().waiting() != 1) std::this_thread::yield();
      } else if (sql == "BEGIN IMMEDIATE" && history_deletes == 1 && !written_when_the_next_batch_began) {
        written_when_the_next_batch_began =
            reader.execute("SELECT count(*) FROM history WHERE memory_id = 'written-meanwhile'").fetchone()->at(0).as_int();
      }
    });
  };
  const auto result = rig.loop_.run_until_complete(rig.retention_->run_async(kOptions));
  writer.join();
  EXPECT_EQ(result.deleted_batches, 2);
  EXPECT_EQ(written_when_the_next_batch_began, 1);
  EXPECT_EQ(rig.count("history", "memory_id = 'written-meanwhile'"), 1);
}

TEST(AsyncPass, CancelledBetweenTransactionsStopsAtTheNextCheckAndKeepsWhatCommitted) {
  struct Case {
    int stop_before;
    int acquisitions;       // the transactions that ran in the end
    std::int64_t tracked;   // legacy rows backfilled
    std::int64_t old_left;  // due rows not deleted
  };
  // No check lies between the schema step and the first backfill batch, between the backfill
  // call that records completion and the first delete batch, or between the last check and the
  // page statistics: a cancellation there lets those transactions run.
  for (const Case& c : {Case{1, 2, 1000, 1500}, Case{2, 2, 1000, 1500}, Case{3, 3, 2000, 1500},
                        Case{5, 6, 2500, 500}, Case{6, 6, 2500, 500}, Case{8, 9, 2500, 0}, Case{9, 9, 2500, 0}}) {
    SCOPED_TRACE(c.stop_before);
    PassRig rig;
    zelk::testing::LogCapture logs;
    rig.lock_->stop_before(c.stop_before);
    auto task = rig.start();
    rig.run_loop_until([&] { rig.lock_->wait_until_stopped(); });
    rig.cancel(task);
    rig.run_loop_until([&] { rig.workers_.last()->wait_for_interrupt(); });
    rig.lock_->resume();
    rig.expect_cancelled(task);
    EXPECT_EQ(rig.lock_->acquisitions(), c.acquisitions);
    EXPECT_EQ(rig.lifecycle_rows("legacy"), c.tracked);
    EXPECT_EQ(rig.history_rows("legacy"), 2500);
    EXPECT_EQ(rig.history_rows("old"), c.old_left);
    EXPECT_TRUE(logs.messages().empty()) << logs.messages().front();
    rig.expect_worker_gone();
  }
}

TEST(AsyncPass, CancelledBeforeTheWorkerPublishedItsConnectionRunsNoTransaction) {
  PassRig rig;
  rig.workers_.hold();
  auto task = rig.start();
  rig.run_loop_until([&] { rig.workers_.wait_until_opening(); });
  rig.cancel(task);
  rig.workers_.release();
  rig.expect_cancelled(task);
  EXPECT_EQ(rig.lock_->acquisitions(), 0);
  EXPECT_TRUE(rig.workers_.last()->statements().empty());
  rig.expect_worker_gone();
}

TEST(AsyncPass, CancelledWhileAStatementRunsInterruptsItAndRollsTheBatchBack) {
  PassRig rig;
  rig.workers_.prepare = [](ScriptedConnection& connection) { connection.hang_on("DELETE FROM history"); };
  zelk::testing::LogCapture logs;
  auto task = rig.start();
  rig.run_loop_until([&] {
    rig.workers_.wait_until_opening();
    rig.workers_.last()->wait_until_hanging();
  });
  rig.cancel(task);
  rig.expect_cancelled(task);
  EXPECT_EQ(logs.messages("DEBUG"),
            std::vector<std::string>{"mem0_sqlite_history_retention_cancelled database_path=" + rig.path_});
  EXPECT_EQ(rig.lifecycle_rows("legacy"), 2500);
  EXPECT_EQ(rig.history_rows("old"), 1500);
  EXPECT_EQ(rig.lifecycle_rows("old"), 1500);
  rig.expect_worker_gone();
}

TEST(AsyncPass, ASecondCancellationStopsWaitingAndTheWorkerEndsAlone) {
  PassRig rig;
  zelk::testing::LogCapture logs;
  rig.lock_->stop_before(3);
  auto task = rig.start();
  rig.run_loop_until([&] { rig.lock_->wait_until_stopped(); });
  rig.cancel(task);
  rig.run_loop_until([&] { rig.workers_.last()->wait_for_interrupt(); });
  rig.cancel(task);
  rig.expect_cancelled(task);
  EXPECT_FALSE(rig.workers_.last()->closed());
  rig.lock_->resume();
  rig.workers_.last()->wait_for_close();
  EXPECT_EQ(rig.lifecycle_rows("legacy"), 2000);
  EXPECT_TRUE(logs.messages().empty());
}

// ---- databases a pass cannot use -------------------------------------------------------------

TEST(AsyncPass, ADatabaseLockedByAnotherConnectionFailsClearlyAndChangesNothing) {
  PassRig rig;
  const std::string before = rig.snapshot();
  mem0::SqliteConnection other(rig.path_);
  other.execute("BEGIN IMMEDIATE", {});
  try {
    rig.loop_.run_until_complete(rig.retention_->run_async(kOptions));
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  rig.expect_worker_gone();
  other.rollback();
  EXPECT_EQ(rig.snapshot(), before);
  EXPECT_EQ(rig.loop_.run_until_complete(rig.retention_->run_async(kOptions)).deleted_history_rows, 1500);
}

TEST(AsyncPass, AFileThatIsNotADatabaseOrCannotBeOpenedFailsClearly) {
  PassRig rig;
  const std::string garbage = (rig.dir_.path() / "notes.txt").string();
  const std::string content(4096, 'x');
  std::ofstream(garbage) << content;
  const std::string missing = (rig.dir_.path() / "gone" / "history.db").string();
  const std::pair<std::string, std::string> cases[] = {
      {garbage, "file is not a database"},
      {missing, "unable to open database file: " + missing + " (unable to open database file)"},
  };
  for (const auto& [path, error] : cases) {
    Mem0SQLiteHistoryRetentionStore retention({.connection = rig.engine_connection(), .lock = rig.engine_lock(), .database_path = path});
    try {
      rig.loop_.run_until_complete(retention.run_async(kOptions));
      ADD_FAILURE();
    } catch (const mem0::OperationalError& e) {
      EXPECT_EQ(e.what(), error);
    }
    EXPECT_FALSE(Access::async_connection_published(retention));
  }
  std::stringstream read;
  read << std::ifstream(garbage).rdbuf();
  EXPECT_EQ(read.str(), content);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Permission bits do not stop root: the file is made read-only by a read-only mount in a private
// mount namespace of a child process, which runs the pass and reports what it raised.
TEST(AsyncPass, AReadOnlyFileFailsClearlyAndChangesNothing) {
  PassRig rig;
  const std::string before = rig.snapshot();
  const std::string folder = rig.dir_.path().string();
  const std::string path = rig.path_;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool read_only = ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                           ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    std::string out = "skip";
    if (read_only) {
      // The child has one thread: the synchronous pass, on a connection of its own.
      try {
        auto engine = std::make_shared<mem0::SQLiteManager>(path);
        Mem0SQLiteHistoryRetentionStore retention(
            {.connection = mm::detail::sqlite_connection(std::shared_ptr<mem0::SqliteConnection>(engine, &engine->connection())),
             .lock = mm::detail::engine_connection_lock(engine),
             .database_path = path});
        retention.run(kOptions);
        out = "no error";
      } catch (const std::exception& e) {
        out = e.what();
      }
    }
    if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reported;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (reported == "skip") GTEST_SKIP() << "no read-only mount can be made here (needs root in a mount namespace)";
  EXPECT_EQ(reported, "attempt to write a readonly database");
  EXPECT_EQ(rig.snapshot(), before);
}

// An asynchronous pass makes the lifecycle triggers from its own connection; the engine's history
// insert, prepared on the engine's connection before, records the rows written after it.
TEST(AsyncPass, EngineWritesPreparedBeforeThePassAreTrackedAfterIt) {
  HistoryFile file;
  aio::EventLoop loop;
  file.engine_->add_history("m1", std::nullopt, "Likes tea", "ADD");
  EXPECT_EQ(loop.run_until_complete(file.store()->run_async(kOptions)).backfilled_history_rows, 1);
  file.engine_->add_history("m2", std::nullopt, "Likes coffee", "ADD");
  EXPECT_EQ(file.lifecycle_rows(), 2);
}

}  // namespace
}  // namespace sqlite_history_async_test
