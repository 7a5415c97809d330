// History retention on real database files: timestamps, the companion schema, the backfill and
// delete batches, and the synchronous pass on the engine's own connection.
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk/py/errors.hpp>
#include <zelk_testing/log_capture.hpp>

#include "sqlite_history_fixture.hpp"

namespace sqlite_history_test {
namespace {

using namespace sqlite_history_fixture;
using zelk::py::Microseconds;

// Times with an offset are converted to UTC and naive times are read as UTC; each case is 27
// characters: 19 for date and time, a dot, six fraction digits and "Z", with the year zero-padded
// to four digits, as for year 999.
TEST(SQLiteHistoryTimestamp, IsTwentySevenCharactersOfUtcWithSixFractionDigits) {
  // Offsets in microseconds: 2 hours is 7,200,000,000 and 5 hours 30 minutes is 19,800,000,000, so
  // 01:00 on 1 January 2024 at +05:30 is 19:30 UTC on 31 December 2023.
  const Microseconds plus2(2LL * 3600 * 1000000), plus530((5LL * 3600 + 1800) * 1000000);
  const std::pair<DateTime, std::string> cases[] = {
      {DateTime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05.000000Z"},
      {DateTime(2024, 1, 2, 3, 4, 5, 500000, plus2), "2024-01-02T01:04:05.500000Z"},
      {DateTime(2024, 1, 1, 1, 0, 0, 0, plus530), "2023-12-31T19:30:00.000000Z"},
      {DateTime(2024, 3, 5, 7, 8, 9, 123), "2024-03-05T07:08:09.000123Z"},
      {DateTime(999, 1, 1), "0999-01-01T00:00:00.000000Z"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(mm::_format_sqlite_timestamp(value), expected);
    // A fixed width makes text order follow time order, which the delete batches' text comparison
    // "recorded_at <= ?" relies on.
    EXPECT_EQ(expected.size(), 27u);
  }
  // Normalizing attaches UTC to a naive time and converts an aware one, so 03:04:05 at +02:00
  // becomes 01:04:05+00:00.
  EXPECT_EQ(mm::_normalize_utc_timestamp(DateTime(2024, 1, 2, 3, 4, 5)), DateTime(2024, 1, 2, 3, 4, 5, 0, zelk::py::UTC));
  EXPECT_EQ(mm::_normalize_utc_timestamp(DateTime(2024, 1, 2, 3, 4, 5, 0, plus2)).isoformat(), "2024-01-02T01:04:05+00:00");
}

// ---- companion schema ----------------------------------------------------------------------

class LifecycleSchema : public HistoryDatabase {};

// The first call makes five schema objects and records version "1"; a second call still opens an
// immediate transaction to look again, but drops, inserts and changes nothing.
TEST_F(LifecycleSchema, CreatesTablesIndexAndTriggersOnceAndChangesNothingTheSecondTime) {
  add_rows("h", 3);
  auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
  auto retention = store(scripted);
  Access::ensure_lifecycle_support(*retention);
  for (const char* name : {"zelk_memory_history_lifecycle", "zelk_memory_history_lifecycle_state",
                           "zelk_memory_history_lifecycle_recorded_at", "zelk_memory_history_lifecycle_after_insert",
                           "zelk_memory_history_lifecycle_after_delete"})
    EXPECT_TRUE(has_object(name)) << name;
  EXPECT_EQ(state(), (std::vector<std::pair<std::string, std::string>>{{"lifecycle_trigger_schema_version", "1"}}));
  // The three rows written before the schema existed get no stamp here; stamping them is the
  // backfill's job.
  EXPECT_EQ(lifecycle_rows(), 0);

  const std::int64_t version = schema_version();
  const auto before = scripted->statements().size();
  Access::ensure_lifecycle_support(*retention);
  const auto statements = scripted->statements();
  const std::vector<std::string> second(statements.begin() + static_cast<std::ptrdiff_t>(before), statements.end());
  EXPECT_EQ(second.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(second.back(), "COMMIT");
  for (const auto& statement : second) {
    EXPECT_NE(statement.rfind("DROP", 0), 0u) << statement;
    EXPECT_NE(statement.rfind("INSERT", 0), 0u) << statement;
  }
  // SQLite raises schema_version on every schema change, so an unchanged value shows the second
  // call ran no DDL.
  EXPECT_EQ(schema_version(), version);
  EXPECT_EQ(state().size(), 1u);
}

TEST_F(LifecycleSchema, MigratesFromWhatItFinds) {
  struct Case {
    std::string name;
    std::function<void(HistoryFile&)> prepare;
    std::vector<std::pair<std::string, std::string>> state_after;
  };
  // Older companion objects than the current ones, made by hand as an older release left them.
  const auto old_objects = [](HistoryFile& db, bool lifecycle, bool state, std::vector<std::pair<std::string, std::string>> rows) {
    std::lock_guard guard(db.engine_->_lock());
    if (lifecycle)
      db.sql().execute("CREATE TABLE zelk_memory_history_lifecycle (history_id TEXT PRIMARY KEY, recorded_at TEXT NOT NULL)", {});
    if (state)
      db.sql().execute("CREATE TABLE zelk_memory_history_lifecycle_state (state_key TEXT PRIMARY KEY, state_value TEXT NOT NULL)", {});
    for (const auto& [k, v] : rows)
      db.sql().execute("INSERT INTO zelk_memory_history_lifecycle_state VALUES (?, ?)", {Value(k), Value(v)});
    // An old trigger that stamps another form: a migration must replace it.
    db.sql().execute("CREATE TRIGGER zelk_memory_history_lifecycle_after_insert AFTER INSERT ON history BEGIN SELECT 1; END", {});
    db.sql().commit();
  };
  // Expected states: version 0 keeps its cursor and moves to "1", so its backfill still has work;
  // version 2 is rewritten to "1" and keeps its status; a lifecycle table found without a state
  // table ends with status "complete"; a state table alone keeps its status.
  const std::vector<Case> cases{
      {"version 0", [&](auto& db) { old_objects(db, true, true, {{"lifecycle_trigger_schema_version", "0"}, {"legacy_backfill_history_id_cursor", "h00001"}}); },
       {{"legacy_backfill_history_id_cursor", "h00001"}, {"lifecycle_trigger_schema_version", "1"}}},
      {"version 2", [&](auto& db) { old_objects(db, true, true, {{"lifecycle_trigger_schema_version", "2"}, {"legacy_backfill_status", "complete"}}); },
       {{"legacy_backfill_status", "complete"}, {"lifecycle_trigger_schema_version", "1"}}},
      {"lifecycle table without state table", [&](auto& db) { old_objects(db, true, false, {}); },
       {{"legacy_backfill_status", "complete"}, {"lifecycle_trigger_schema_version", "1"}}},
      {"state table without lifecycle table", [&](auto& db) { old_objects(db, false, true, {{"legacy_backfill_status", "complete"}}); },
       {{"legacy_backfill_status", "complete"}, {"lifecycle_trigger_schema_version", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFile db;
    db.add_rows("h", 2);
    c.prepare(db);
    Access::ensure_lifecycle_support(*db.store());
    EXPECT_EQ(db.state(), c.state_after);
    // The current insert trigger is in place, whatever was there, and a status "complete" means
    // the backfill has nothing to do.
    db.add_rows("n", 1);
    // The hand-made trigger only runs SELECT 1, so a stamped new row shows the current trigger
    // replaced it.
    EXPECT_EQ(db.lifecycle_rows("n"), 1);
    // State rows come sorted by key, and "legacy_backfill_history_id_cursor" sorts before
    // "legacy_backfill_status", so this picks every case except version 0, whose backfill is still
    // in progress.
    if (c.state_after.front().first == "legacy_backfill_status") {
      auto scripted = std::make_shared<ScriptedConnection>(db.engine_connection());
      EXPECT_EQ(Access::backfill_one_batch(*db.store(scripted), pass_start()), 0);
      // With status complete the backfill reads state and returns 0 without beginning a
      // transaction.
      EXPECT_EQ(scripted->count("BEGIN"), 0u);
    }
  }
}

// At the current version a missing trigger is rebuilt without rewriting the version row and
// without dropping the triggers still present.
TEST_F(LifecycleSchema, AtVersionOneRecreatesAMissingTriggerWithoutWritingState) {
  auto retention = store();
  Access::ensure_lifecycle_support(*retention);
  {
    std::lock_guard guard(engine_->_lock());
    sql().execute("DROP TRIGGER zelk_memory_history_lifecycle_after_delete", {});
    sql().commit();
  }
  auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
  Access::ensure_lifecycle_support(*store(scripted));
  EXPECT_TRUE(has_object("zelk_memory_history_lifecycle_after_delete"));
  EXPECT_EQ(scripted->count("INSERT OR REPLACE"), 0u);
  EXPECT_EQ(scripted->count("DROP"), 0u);
}

// The insert trigger stamps each new history row with the current time, replacing a lifecycle row
// already under that id, and the delete trigger removes the lifecycle row of each deleted history
// row.
TEST_F(LifecycleSchema, TriggersKeepTheLifecycleTableInStepWithHistory) {
  Access::ensure_lifecycle_support(*store());
  {
    std::lock_guard guard(engine_->_lock());
    // A lifecycle row with no history row behind it, dated long ago, so a replaced time shows.
    sql().execute("INSERT INTO zelk_memory_history_lifecycle VALUES ('orphan', ?)", {Value(kLongAgo)});
    sql().commit();
  }
  engine_->add_history("m1", std::nullopt, "Likes tea", "ADD");
  {
    std::lock_guard guard(engine_->_lock());
    sql().execute("INSERT INTO history (id) VALUES ('orphan')", {});
    sql().commit();
  }
  const auto recorded = [&](const std::string& where) {
    std::lock_guard guard(engine_->_lock());
    return sql().execute("SELECT recorded_at FROM zelk_memory_history_lifecycle WHERE " + where, {}).fetchall();
  };
  const auto engine_row = recorded("history_id <> 'orphan'");
  ASSERT_EQ(engine_row.size(), 1u);
  const std::string at = engine_row[0].at(0).as_string();
  EXPECT_EQ(at.size(), 27u);
  // Characters 23 to 26 are the last three fraction digits and "Z"; "000Z" shows the trigger
  // stamps whole milliseconds, padded to six digits.
  EXPECT_EQ(at.substr(23), "000Z");
  const auto orphan = recorded("history_id = 'orphan'");
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_NE(orphan[0].at(0).as_string(), kLongAgo);

  {
    std::lock_guard guard(engine_->_lock());
    sql().execute("DELETE FROM history", {});
    sql().commit();
  }
  EXPECT_EQ(lifecycle_rows(), 0);
}

// The schema step runs as one transaction: when it fails for want of the history table, any tables
// it made before the failure go with the rollback.
TEST_F(LifecycleSchema, AFailedStepLeavesNothingBehind) {
  {
    std::lock_guard guard(engine_->_lock());
    sql().execute("DROP TABLE history", {});
    sql().commit();
  }
  EXPECT_THROW(Access::ensure_lifecycle_support(*store()), mem0::OperationalError);
  EXPECT_FALSE(has_object("zelk_memory_history_lifecycle"));
  EXPECT_FALSE(has_object("zelk_memory_history_lifecycle_state"));
  EXPECT_FALSE(sql().in_transaction());
}

// ---- backfill ------------------------------------------------------------------------------

class Backfill : public HistoryDatabase {};

// Calls one batch at a time until a batch stamps nothing, keeping every count including the final
// zero.
std::vector<std::int64_t> backfill_all(Mem0SQLiteHistoryRetentionStore& retention) {
  std::vector<std::int64_t> out;
  do out.push_back(Access::backfill_one_batch(retention, pass_start()));
  while (out.back() != 0);
  return out;
}

TEST_F(Backfill, StampsLegacyRowsInBatchesAndThenRecordsCompletion) {
  struct Case {
    int rows;
    std::vector<std::int64_t> calls;
  };
  // Batches hold at most 1000 rows: 2500 rows take 1000, 1000, 500 and a closing 0; exactly 1000
  // still needs a second call to find nothing left; no rows finish in one call.
  for (const Case& c : {Case{2500, {1000, 1000, 500, 0}}, Case{1000, {1000, 0}}, Case{0, {0}}}) {
    SCOPED_TRACE(c.rows);
    HistoryFile db;
    db.add_rows("h", c.rows);
    auto scripted = std::make_shared<ScriptedConnection>(db.engine_connection());
    auto retention = db.store(scripted);
    Access::ensure_lifecycle_support(*retention);
    EXPECT_EQ(backfill_all(*retention), c.calls);
    // Every legacy row carries the pass start given to each batch, in the 27-character form.
    EXPECT_EQ(db.count("zelk_memory_history_lifecycle", "recorded_at = '2026-01-01T00:00:00.000000Z'"), c.rows);
    auto expected_state = std::vector<std::pair<std::string, std::string>>{};
    // The cursor holds the last id stamped, "h02499" for 2500 rows; an empty table records
    // completion without a cursor.
    if (c.rows > 0) {
      char last[16];
      std::snprintf(last, sizeof last, "h%05d", c.rows - 1);
      expected_state.emplace_back("legacy_backfill_history_id_cursor", last);
    }
    expected_state.emplace_back("legacy_backfill_status", "complete");
    expected_state.emplace_back("lifecycle_trigger_schema_version", "1");
    EXPECT_EQ(db.state(), expected_state);
    // Once complete, a call costs one state read and no transaction.
    const auto begins = scripted->count("BEGIN");
    EXPECT_EQ(Access::backfill_one_batch(*retention, pass_start()), 0);
    EXPECT_EQ(scripted->count("BEGIN"), begins);
  }
}

TEST_F(Backfill, ResumesStrictlyAfterItsCursor) {
  add_rows("a", 1);
  add_rows("z", 1);
  auto retention = store();
  Access::ensure_lifecycle_support(*retention);
  // Ids compare as text: "a00000" sorts before "m" and "z00000" after it, so only the z row is
  // stamped.
  set_state("legacy_backfill_history_id_cursor", "m");
  EXPECT_EQ(backfill_all(*retention), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(lifecycle_rows("z"), 1);
  EXPECT_EQ(lifecycle_rows("a"), 0);
}

TEST_F(Backfill, OnlyTheExactStatusCompleteEndsIt) {
  add_rows("h", 2);
  auto retention = store();
  Access::ensure_lifecycle_support(*retention);
  // The status check is case-sensitive: "Complete" does not end the backfill, so both rows are
  // still stamped.
  set_state("legacy_backfill_status", "Complete");
  EXPECT_EQ(Access::backfill_one_batch(*retention, pass_start()), 2);
}

// ---- delete batches ------------------------------------------------------------------------

class DeleteBatches : public HistoryDatabase {
 protected:
  // Each delete test starts with the companion schema in place, so rows added later are stamped by
  // the insert trigger when written.
  void SetUp() override { Access::ensure_lifecycle_support(*store()); }
};

TEST_F(DeleteBatches, DeleteDueRowsOldestFirstInBatchesOfAThousand) {
  add_rows("old", 2345);
  record("old", kLongAgo);
  add_rows("new", 10);
  auto retention = store();
  const DateTime cutoff(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC);
  std::vector<std::optional<std::pair<std::int64_t, std::int64_t>>> calls;
  do calls.push_back(Access::delete_one_batch(*retention, cutoff));
  while (calls.back());
  using P = std::pair<std::int64_t, std::int64_t>;
  // Each pair is (history rows deleted, orphaned lifecycle rows deleted); 2345 due rows take 1000,
  // 1000 and 345, and a call with nothing due returns no pair. The new rows, stamped on insert,
  // are later than the cutoff and stay.
  EXPECT_EQ(calls, (std::vector<std::optional<P>>{P{1000, 0}, P{1000, 0}, P{345, 0}, std::nullopt}));
  EXPECT_EQ(history_rows("old"), 0);
  EXPECT_EQ(lifecycle_rows("old"), 0);
  EXPECT_EQ(history_rows("new"), 10);
  EXPECT_EQ(lifecycle_rows("new"), 10);
}

TEST_F(DeleteBatches, CutoffIsInclusiveToTheMicrosecond) {
  add_rows("at", 1);
  add_rows("after", 1);
  // The cutoff compares with "<=": a stamp equal to it is due, one a microsecond later is not.
  record("at", "2025-01-01T00:00:00.000000Z");
  record("after", "2025-01-01T00:00:00.000001Z");
  EXPECT_EQ(Access::delete_one_batch(*store(), DateTime(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC)),
            (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(history_rows("at"), 0);
  EXPECT_EQ(history_rows("after"), 1);
}

// Lifecycle rows are taken in (recorded_at, history_id) order, 1000 per batch; all share one time
// here, so ids decide. The orphan counts in the second element, leaving 999 history deletions and
// 1500 - 999 = 501 rows.
TEST_F(DeleteBatches, CountOrphanedLifecycleRowsApartAndTakeEqualTimesByIdentifier) {
  add_rows("same", 1500);
  record("same", kLongAgo);
  {
    std::lock_guard guard(engine_->_lock());
    sql().execute("INSERT INTO zelk_memory_history_lifecycle VALUES ('gone', ?)", {Value(kLongAgo)});
    sql().commit();
  }
  auto retention = store();
  const DateTime cutoff(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC);
  // "gone" sorts before "same00000": the first batch holds it and the 999 smallest others.
  EXPECT_EQ(Access::delete_one_batch(*retention, cutoff), (std::pair<std::int64_t, std::int64_t>{999, 1}));
  EXPECT_EQ(count("history", "id <= 'same00998'"), 0);
  EXPECT_EQ(history_rows("same"), 501);
}

TEST_F(DeleteBatches, NothingDueCommitsAnEmptyTransaction) {
  add_rows("new", 3);
  auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
  // A 2020 cutoff is before every stamp, so nothing is due, yet the batch still opens an immediate
  // transaction, runs one selection and commits.
  EXPECT_EQ(Access::delete_one_batch(*store(scripted), DateTime(2020, 1, 1, 0, 0, 0, 0, zelk::py::UTC)), std::nullopt);
  EXPECT_EQ(scripted->statements(),
            (std::vector<std::string>{"BEGIN IMMEDIATE",
                                      "SELECT history_id FROM zelk_memory_history_lifecycle WHERE recorded_at <= ? "
                                      "ORDER BY recorded_at ASC, history_id ASC LIMIT ?",
                                      "COMMIT"}));
}

TEST_F(DeleteBatches, AFailedStatementRollsTheWholeBatchBack) {
  add_rows("old", 5);
  record("old", kLongAgo);
  const std::string before = snapshot();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> failures;
    std::string error;
  };
  for (const Case& c : {Case{"second delete", {{"DELETE FROM zelk_memory", "disk I/O error"}}, "disk I/O error"},
                        Case{"and its rollback", {{"DELETE FROM zelk_memory", "disk I/O error"}, {"ROLLBACK", "rollback failed"}}, "rollback failed"}}) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
    // Each injected failure fires once, on the first statement that starts with its prefix.
    for (const auto& [prefix, message] : c.failures) scripted->fail_on(prefix, message);
    try {
      Access::delete_one_batch(*store(scripted), DateTime(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC));
      ADD_FAILURE();
    } catch (const mem0::OperationalError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A rollback that failed leaves the transaction to the connection's owner.
    sql().rollback();
    // After the rollback the history and lifecycle contents match the snapshot, so no row of the
    // failed batch was kept.
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(DeleteBatches, PageStatisticsReadTwoIntegersAndChangeNothing) {
  add_rows("h", 50);
  auto retention = store();
  // The pair is (page count, page size); fifty rows need more than one page.
  const auto first = Access::database_page_statistics(*retention);
  EXPECT_GT(first.first, 1);
  EXPECT_EQ(first.second, 4096);
  EXPECT_EQ(Access::database_page_statistics(*retention), first);
  EXPECT_FALSE(sql().in_transaction());
}

// ---- the synchronous pass ------------------------------------------------------------------

class SynchronousPass : public HistoryDatabase {};

// Zero and negative days raise ValueError before the store runs a single statement; 4,000,000
// days, roughly 10,950 years, puts the cutoff before the first year a date can hold.
TEST_F(SynchronousPass, RefusesARetentionBelowOneDayBeforeAnyTransaction) {
  for (const std::int64_t days : {0, -3}) {
    auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
    try {
      store(scripted)->run({.retention_days = days});
      ADD_FAILURE();
    } catch (const zelk::ValueError& e) {
      EXPECT_STREQ(e.what(), "retention_days must be at least 1");
    }
    EXPECT_TRUE(scripted->statements().empty());
  }
  // Longer than the calendar: the cutoff cannot be written down.
  EXPECT_THROW(store()->run({.retention_days = 4'000'000}), zelk::py::OverflowError);
}

TEST_F(SynchronousPass, RunsBackfillThenDeletesThenReadsThePageStatistics) {
  add_rows("legacy", 2500);  // written before any pass: backfilled with the pass's start
  auto scripted = std::make_shared<ScriptedConnection>(engine_connection());
  auto retention = store(scripted);
  Access::ensure_lifecycle_support(*retention);
  // These rows are stamped by the trigger and then dated long ago, so they are due; the legacy
  // rows get the pass start and are not.
  add_rows("old", 1500);
  record("old", kLongAgo);
  zelk::testing::LogCapture logs;
  // A naive start is read as UTC: thirty days before 2026-01-01 gives the cutoff
  // 2025-12-02T00:00:00+00:00 shown in the log.
  const auto result = retention->run({.retention_days = 30, .run_started_at = DateTime(2026, 1, 1)});
  EXPECT_EQ(result.backfilled_history_rows, 2500);
  // Three batches stamp 1000, 1000 and 500; the closing call that finds nothing is not counted,
  // and the 1500 deletions take two batches of 1000 and 500.
  EXPECT_EQ(result.backfill_batches, 3);
  EXPECT_EQ(result.deleted_history_rows, 1500);
  EXPECT_EQ(result.deleted_orphaned_lifecycle_rows, 0);
  EXPECT_EQ(result.deleted_batches, 2);
  EXPECT_TRUE(result.initialized_lifecycle);
  EXPECT_FALSE(result.skipped);
  EXPECT_GT(result.page_count, 0);
  EXPECT_EQ(result.page_size, 4096);
  EXPECT_EQ(history_rows("legacy"), 2500);
  EXPECT_EQ(history_rows("old"), 0);
  // Every backfill transaction (the one recording completion last) comes before the first
  // delete selection.
  const auto statements = scripted->statements();
  std::size_t completion = 0, first_delete = 0;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    // The last state write marks completion; the first "SELECT history_id" is the first delete
    // selection.
    if (statements[i].rfind("INSERT OR REPLACE", 0) == 0) completion = i;
    if (first_delete == 0 && statements[i].rfind("SELECT history_id", 0) == 0) first_delete = i;
  }
  EXPECT_LT(completion, first_delete);
  // Page statistics are read once, at the end of the pass.
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "PRAGMA page_count"), 1);
  EXPECT_TRUE(logs.contains(
      "INFO", "mem0_sqlite_history_retention_finished database_path=" + path_ +
                  " cutoff=2025-12-02T00:00:00+00:00 backfilled_history_rows=2500 backfill_batches=3 "
                  "deleted_history_rows=1500 deleted_orphaned_lifecycle_rows=0 deleted_batches=2 page_count=" +
                  std::to_string(result.page_count) + " page_size=4096"));
}

TEST_F(SynchronousPass, CutoffIsWholeDaysBeforeTheStartInUtc) {
  Access::ensure_lifecycle_support(*store());
  add_rows("at", 1);
  add_rows("after", 1);
  record("at", "2024-05-01T00:00:00.000000Z");
  record("after", "2024-05-01T00:00:00.000001Z");
  // Midnight of 2 May at +02:00 is 22:00 UTC on 1 May: one day back is 22:00 on 30 April.
  const auto early = store()->run({.retention_days = 1, .run_started_at = DateTime(2024, 5, 2, 0, 0, 0, 0, Microseconds(7'200'000'000))});
  EXPECT_EQ(early.deleted_history_rows, 0);
  // Naive midnight on 2 May is UTC, so the cutoff is 1 May 00:00: "at" equals it and is deleted,
  // while "after", one microsecond later, stays.
  const auto midnight = store()->run({.retention_days = 1, .run_started_at = DateTime(2024, 5, 2)});
  EXPECT_EQ(midnight.deleted_history_rows, 1);
  EXPECT_EQ(history_rows("after"), 1);
}

TEST_F(SynchronousPass, AnEmptyDatabaseGivesACompletedPassWithZeroCounters) {
  const auto result = store()->run();
  // Every counter is zero and nothing is skipped; the page figures depend on the file, so they are
  // copied from the result itself.
  EXPECT_EQ(result, (mm::SQLiteHistoryRetentionRunResult{.page_count = result.page_count,
                                                         .page_size = result.page_size,
                                                         .initialized_lifecycle = true}));
  EXPECT_GT(result.page_count, 0);
}

// A COMMIT that fails (here busy: a reader holds the database) leaves its transaction open. On
// the engine's own connection that would make the engine's next write join the retention batch,
// or fail to begin; the pass rolls back before it raises.
TEST_F(SynchronousPass, AFailedCommitLeavesNoTransactionOnTheEnginesConnection) {
  add_rows("legacy", 5);
  // A short busy timeout makes the blocked commit give up after 20 ms instead of waiting.
  sql().execute("PRAGMA busy_timeout = 20", {});
  mem0::SqliteConnection reader(path_);
  // The reader's open read transaction keeps the pass's write from committing.
  reader.execute("BEGIN", {});
  reader.execute("SELECT count(*) FROM history", {});
  try {
    store()->run();
    ADD_FAILURE();
  } catch (const mem0::OperationalError& e) {
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_FALSE(sql().in_transaction());
  reader.rollback();
  engine_->add_history("m9", std::nullopt, "Likes tea", "ADD");
  EXPECT_EQ(history_rows(), 6);
  // The failed commit was the schema step's, so the lifecycle table went with the rollback; the
  // next pass, with the reader gone, backfills all six rows.
  EXPECT_FALSE(has_object("zelk_memory_history_lifecycle"));
  // The next pass starts cleanly.
  EXPECT_EQ(store()->run().backfilled_history_rows, 6);
}

// The engine's history insert stays prepared across passes on its connection: prepared before
// the pass made the lifecycle triggers, and again before a pass that migrates them (drops and
// makes them anew), it records each row written after the pass.
TEST_F(SynchronousPass, EngineWritesPreparedBeforeThePassAreTrackedAfterIt) {
  engine_->add_history("m1", std::nullopt, "Likes tea", "ADD");
  // The one row written before the pass predates its triggers and is backfilled; m2, written
  // after, is stamped by the trigger.
  EXPECT_EQ(store()->run().backfilled_history_rows, 1);
  engine_->add_history("m2", std::nullopt, "Likes coffee", "ADD");
  EXPECT_EQ(lifecycle_rows(), 2);

  // Setting the version to "0" makes the next pass migrate: it drops and remakes the triggers,
  // which raises schema_version.
  set_state(std::string(mm::detail::LIFECYCLE_TRIGGER_SCHEMA_VERSION_STATE_KEY), "0");
  const std::int64_t before = schema_version();
  store()->run();
  EXPECT_GT(schema_version(), before);
  engine_->add_history("m3", std::nullopt, "Likes water", "ADD");
  // m3 goes through the insert the engine prepared before the migration and is still stamped:
  // three history rows, three lifecycle rows.
  EXPECT_EQ(history_rows(), 3);
  EXPECT_EQ(lifecycle_rows(), 3);
}

}  // namespace
}  // namespace sqlite_history_test
