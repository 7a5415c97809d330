/*
 * Exercises the SQLite data store on the fixture's file through sqlite_, and through store_, which
 * the test of create_then_update counts calls on. SetUp makes the notes table before every test,
 * and raw_sql opens a second connection to the same file to write or reshape data behind the
 * store's back. The tests cover defaults, value binding, checks on column names and types,
 * all-or-nothing inserts, tie order, UTC date-times and index creation. The last part uses
 * SqliteStatementLog and HeldWorkers to check which thread runs each statement, statement reuse,
 * the order of queued operations and waiting on another connection's lock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <zelk/aio/sleep.hpp>
#include <zelk/env.hpp>
#include <zelk_testing/sqlite_statement_log.hpp>

#include "fixture.hpp"

namespace chat_history_test {
namespace {

using zelk::py::DateTime;
using zelk::py::Microseconds;

// id is the primary key, at holds date-times, and pinned defaults to false; body has no declared
// type.
const ds::TableModel kNotes("notes",
                            {
                                {.name = "id", .primary_key = true},
                                {.name = "body"},
                                {.name = "at", .type = ds::ColumnType::DATETIME},
                                {.name = "pinned", .type = ds::ColumnType::BOOLEAN, .default_value = false},
                            });

class SQLDataStoreTest : public SQLiteFixture {
 protected:
  // The notes table is made fresh before each test on the fixture's file.
  void SetUp() override {
    SQLiteFixture::SetUp();
    sqlite_->create_all({&kNotes});
  }
  // pinned is left out here, so rows added this way take its default of false.
  void add(std::string id, ds::SqlValue body, ds::SqlValue at = nullptr) {
    run(sqlite_->create(
        {ds::Row(kNotes, {{"id", std::move(id)}, {"body", std::move(body)}, {"at", std::move(at)}})}));
  }
  // std::get throws if an id comes back as anything but a string.
  std::vector<std::string> ids(const std::vector<ds::ColumnValues>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(std::get<std::string>(at(row, "id")));
    return out;
  }
  // Runs SQL on a second connection to the file, as another program would.
  void raw_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the connection is closed before
    // the assert, so a failing statement does not leave the second connection open.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
};

// Only id is given in each row; every other column comes from the model, for example metadata_ is
// "{}" for a message but null for a conversation.
TEST_F(SQLDataStoreTest, RowsLeftOutTakeTheModelsDefaults) {
  run(sqlite_->create(
      {ds::Row(schema::MessageModel, {{"id", "m1"}}), ds::Row(schema::ConversationModel, {{"id", "c1"}})}));
  auto message = rows_of(schema::MessageModel).at(0);
  EXPECT_EQ(at(message, "is_active"), ds::SqlValue(true));
  EXPECT_EQ(at(message, "feedback"), ds::SqlValue(nullptr));
  EXPECT_EQ(at(message, "source"), ds::SqlValue(nullptr));
  EXPECT_EQ(at(message, "metadata_"), ds::SqlValue("{}"));
  EXPECT_EQ(at(message, "created_time"), ds::SqlValue(nullptr));
  auto conversation = rows_of(schema::ConversationModel).at(0);
  EXPECT_EQ(at(conversation, "is_active"), ds::SqlValue(true));
  EXPECT_EQ(at(conversation, "is_anonymized"), ds::SqlValue(true));
  EXPECT_EQ(at(conversation, "old_username"), ds::SqlValue(nullptr));
  EXPECT_EQ(at(conversation, "metadata_"), ds::SqlValue(nullptr));
}

// Quotes, a semicolon, a comment marker and a format specifier round-trip unchanged as key and
// body, and the update matches exactly the one row.
TEST_F(SQLDataStoreTest, CallerTextIsBoundNeverSpliced) {
  const std::string hostile = "x'); DROP TABLE notes; --\"";
  add(hostile, "it's \"quoted\" \\ %s");
  auto rows = run(sqlite_->read(kNotes, {.conditions = {{"id", hostile}}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(at(rows[0], "body"), ds::SqlValue("it's \"quoted\" \\ %s"));
  EXPECT_EQ(run(sqlite_->update(kNotes, {.conditions = {{"id", hostile}}}, {{"body", "'"}})), 1u);
}

TEST_F(SQLDataStoreTest, ColumnNamesOutsideTheModelAreRefusedBeforeAnyStatement) {
  const std::string bad = "id\" = 'x' OR 1=1 --";
  // Each case names a column that kNotes lacks, in a different place of a call.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"row",
       [&] {
         run(sqlite_->create({ds::Row(kNotes, {{"id", "n"}, {bad, "v"}})}));
       }},
      {"condition",
       [&] {
         run(sqlite_->read(kNotes, {.conditions = {{bad, "v"}}}));
       }},
      {"columns",
       [&] {
         run(sqlite_->read(kNotes, {}, {.columns = {{"id", bad}}}));
       }},
      {"order_by", [&] { run(sqlite_->read(kNotes, {}, {.order_by = bad})); }},
      {"update value",
       [&] {
         run(sqlite_->update(kNotes, {}, {{bad, "v"}}));
       }},
      {"update condition",
       [&] {
         run(sqlite_->update(kNotes, {.conditions = {{bad, "v"}}}, {{"body", "v"}}));
       }},
      {"column of another table",
       [&] {
         // conversation_id is a real column, but of another table, so kNotes still refuses it.
         run(sqlite_->read(kNotes, {.conditions = {{"conversation_id", "c"}}}));
       }},
  };
  add("n1", "keep");
  for (const auto& [name, call] : cases) {
    EXPECT_THROW(call(), zelk::ValueError) << name;
  }
  // After all seven refusals the table holds only n1 with its body unchanged, so none of them
  // wrote anything.
  EXPECT_EQ(ids(rows_of(kNotes)), std::vector<std::string>{"n1"});
  EXPECT_EQ(at(rows_of(kNotes)[0], "body"), ds::SqlValue("keep"));
}

TEST_F(SQLDataStoreTest, MisuseIsRefusedWithClearErrors) {
  // Values of the wrong type raise TypeError: a string for a BOOLEAN column, and a string compared
  // with a DATETIME column.
  EXPECT_THROW(run(sqlite_->create({ds::Row(kNotes, {{"id", "n"}, {"pinned", "yes"}})})), zelk::TypeError);
  EXPECT_THROW(run(sqlite_->read(kNotes, {.conditions = {{"at", "2025-01-01"}}})), zelk::TypeError);
  // A repeated column in one row, an update with no values and an empty column list raise
  // ValueError.
  EXPECT_THROW(run(sqlite_->create({ds::Row(kNotes, {{"id", "n"}, {"id", "m"}})})), zelk::ValueError);
  EXPECT_THROW(run(sqlite_->update(kNotes, {}, {})), zelk::ValueError);
  EXPECT_THROW(run(sqlite_->read(kNotes, {}, {.columns = std::vector<std::string>{}})), zelk::ValueError);
  // Model definitions are checked when built: a table name with a space, a repeated column, and a
  // BOOLEAN default that is a string.
  EXPECT_THROW(ds::TableModel("bad name", {{.name = "id"}}), zelk::ValueError);
  EXPECT_THROW(ds::TableModel("t", {{.name = "id"}, {.name = "id"}}), zelk::ValueError);
  EXPECT_THROW(ds::TableModel("t", {{.name = "b", .type = ds::ColumnType::BOOLEAN, .default_value = "1"}}),
               zelk::ValueError);
  // Each bad index list is paired with the exact message its ValueError must carry.
  const std::pair<std::vector<ds::Index>, std::string> bad_indexes[] = {
      {{{.name = "t by id", .columns = {"id"}}}, "Index name 't by id' of table 't' is not a plain identifier"},
      {{{.name = "t_id", .columns = {"id"}}, {.name = "t_id", .columns = {"id"}}},
       "Index 't_id' appears twice in table 't'"},
      {{{.name = "t_none", .columns = {}}}, "Index 't_none' of table 't' has no column"},
      {{{.name = "t_x", .columns = {"x"}}}, "Index 't_x' names column 'x' that table 't' does not have"},
      {{{.name = "t_id", .columns = {"id", "id"}}}, "Index 't_id' of table 't' names column 'id' twice"},
  };
  for (const auto& [indexes, message] : bad_indexes) {
    try {
      ds::TableModel("t", {{.name = "id"}}, indexes);
      ADD_FAILURE() << message;
    } catch (const zelk::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  try {
    run(sqlite_->read(kNotes, {}, {.order_by = "nope"}));
    FAIL();
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown column 'nope' for table 'notes'");
  }
}

// The batch inserts n2 and then meets the existing n1; the error text is SQLite's own, and n2 is
// not left behind.
TEST_F(SQLDataStoreTest, CreateStoresAllRowsOrNoneWithTheDatabasesMessage) {
  add("n1", "first");
  try {
    run(sqlite_->create({ds::Row(kNotes, {{"id", "n2"}}), ds::Row(kNotes, {{"id", "n1"}})}));
    FAIL() << "a duplicate key was accepted";
  } catch (const zelk::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: notes.id");
  }
  EXPECT_EQ(ids(rows_of(kNotes)), std::vector<std::string>{"n1"});
  // The connection is usable again after the rollback.
  add("n2", "second");
  EXPECT_EQ(ids(rows_of(kNotes)), (std::vector<std::string>{"n1", "n2"}));
}

// Three rows: body "x", null, "x"; only c is then pinned.
TEST_F(SQLDataStoreTest, FiltersAreConjunctionsAndNoneMatchesNull) {
  add("a", "x");
  add("b", nullptr);
  add("c", "x");
  run(sqlite_->update(kNotes, {.conditions = {{"id", "c"}}}, {{"pinned", true}}));
  // A null condition matches the row whose body is NULL.
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"body", nullptr}}}))),
            std::vector<std::string>{"b"});
  // Conditions are combined with AND: body "x" picks a and c, and pinned false leaves only a.
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"body", "x"}, {"pinned", false}}}))),
            std::vector<std::string>{"a"});
  // The update returns the number of rows it changed: two for body "x", zero when no id matches.
  EXPECT_EQ(run(sqlite_->update(kNotes, {.conditions = {{"body", "x"}}}, {{"pinned", true}})), 2u);
  EXPECT_EQ(run(sqlite_->update(kNotes, {.conditions = {{"id", "zz"}}}, {{"pinned", true}})), 0u);
}

// The SQLite store runs both in one job; the counting wrapper takes the default, create then
// update. Both update what the insert just wrote, and nothing when the insert is refused.
TEST_F(SQLDataStoreTest, CreateThenUpdateUpdatesOnlyOnceTheRowsAreIn) {
  for (ds::BaseSQLDataStore* store : std::initializer_list<ds::BaseSQLDataStore*>{sqlite_.get(), store_.get()}) {
    SCOPED_TRACE(store == sqlite_.get() ? "sqlite" : "default");
    // Clears the rows between the two stores through the second connection.
    raw_sql("DELETE FROM notes");
    add("a", "x");
    // The new row b has body "x", so the update reaches both the existing a and b, which gives 2.
    EXPECT_EQ(run(store->create_then_update({ds::Row(kNotes, {{"id", "b"}, {"body", "x"}})}, kNotes,
                                            {.conditions = {{"body", "x"}}}, {{"pinned", true}})),
              2u);
    EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}))),
              (std::vector<std::string>{"a", "b"}));
    // c is inserted first and a then clashes; c is rolled back and the update never runs, so the
    // pinned rows are still a and b.
    EXPECT_THROW(run(store->create_then_update({ds::Row(kNotes, {{"id", "c"}}), ds::Row(kNotes, {{"id", "a"}})},
                                               kNotes, {}, {{"pinned", false}})),
                 zelk::RuntimeError);
    EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}))),
              (std::vector<std::string>{"a", "b"}));
  }
  // The counting store saw a create for each of its two calls but an update only for the call
  // whose create succeeded.
  EXPECT_EQ(store_->creates, 2);
  EXPECT_EQ(store_->updates, 1);
  // The SQLite store checks the update before it inserts anything.
  EXPECT_THROW(run(sqlite_->create_then_update({ds::Row(kNotes, {{"id", "d"}})}, kNotes, {}, {{"nope", true}})),
               zelk::ValueError);
  // d was not inserted, since the unknown column refused the call first.
  EXPECT_EQ(ids(rows_of(kNotes)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SQLDataStoreTest, TiesOnTheOrderColumnFollowInsertionInTheOrdersDirection) {
  // Four rows share the body "same"; z5's body "earlier" sorts before it.
  for (const char* id : {"b1", "a2", "c3", "a4"}) add(id, "same");
  add("z5", "earlier");
  // Descending by body puts the "same" rows first, their ties in reverse insertion order, then z5.
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "body", .order_desc = true}))),
            (std::vector<std::string>{"a4", "c3", "a2", "b1", "z5"}));
  // Ascending puts z5 first, then the ties in insertion order; with no order_by, rows come in
  // insertion order.
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "body"}))),
            (std::vector<std::string>{"z5", "b1", "a2", "c3", "a4"}));
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.columns = {{"id"}}}))),
            (std::vector<std::string>{"b1", "a2", "c3", "a4", "z5"}));
}

TEST_F(SQLDataStoreTest, DateTimesAreKeptInUtcSoThatTextOrderIsTimeOrder) {
  const Microseconds plus9 = std::chrono::hours(9);
  // Noon at +09:00 is 03:00 UTC, the earliest of the three instants.
  add("tokyo-noon", "", DateTime(2025, 3, 1, 12, 0, 0, 0, plus9));  // 03:00 UTC
  add("utc-5am", "", DateTime(2025, 3, 1, 5, 0, 0, 0, zelk::py::UTC));
  // The naive time carries 250 microseconds and is stored as 04:00 UTC.
  add("naive-4am", "", DateTime(2025, 3, 1, 4, 0, 0, 250));  // taken as UTC
  // Descending by at gives 05:00, 04:00, 03:00 UTC, matching text order only because all are
  // stored in UTC.
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "at", .order_desc = true}))),
            (std::vector<std::string>{"utc-5am", "naive-4am", "tokyo-noon"}));
  auto tokyo =
      run(sqlite_->read(kNotes, {.conditions = {{"at", DateTime(2025, 3, 1, 3, 0, 0, 0, zelk::py::UTC)}}}));
  ASSERT_EQ(tokyo.size(), 1u);
  // The read value has a UTC offset, yet compares equal to the +09:00 value, so equality is by
  // instant.
  const auto& read_back = std::get<DateTime>(at(tokyo[0], "at"));
  EXPECT_EQ(read_back.utc_offset(), zelk::py::UTC);
  EXPECT_EQ(read_back, DateTime(2025, 3, 1, 12, 0, 0, 0, plus9));
  // The stored text itself: fixed width, UTC.
  raw_sql("CREATE TABLE probe AS SELECT at FROM notes WHERE id = 'naive-4am'");
  ds::TableModel probe("probe", {{.name = "at"}});
  EXPECT_EQ(at(run(sqlite_->read(probe, {})).at(0), "at"), ds::SqlValue("2025-03-01 04:00:00.000250"));
}

TEST_F(SQLDataStoreTest, ValuesOfOtherWritersThatDoNotFitTheirColumnRaise) {
  // Each bad row stands alone; a pinned of 'maybe' cannot be read as a BOOLEAN and fails the whole
  // read.
  raw_sql("INSERT INTO notes (id, pinned) VALUES ('p', 'maybe')");
  EXPECT_THROW(run(sqlite_->read(kNotes, {})), zelk::ValueError);
  raw_sql("DELETE FROM notes; INSERT INTO notes (id, at) VALUES ('t', 'yesterday')");
  EXPECT_THROW(run(sqlite_->read(kNotes, {})), zelk::ValueError);
  // An integer body comes back as the text "42", and pinned 2 reads as true.
  raw_sql("DELETE FROM notes; INSERT INTO notes (id, body, pinned) VALUES ('n', 42, 2)");
  auto row = rows_of(kNotes).at(0);
  EXPECT_EQ(at(row, "body"), ds::SqlValue("42"));
  EXPECT_EQ(at(row, "pinned"), ds::SqlValue(true));
}

// The statements of the indexes of a table, as the database keeps them, by index name.
std::vector<std::string> index_sql(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL ORDER BY name",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// The cards model declares two indexes, one on two columns.
TEST_F(SQLDataStoreTest, IndexesAreMadeWithTheirTableAndAddedToATableMadeWithoutThem) {
  const ds::TableModel indexed("cards", {{.name = "id", .primary_key = true}, {.name = "deck"}, {.name = "at", .type = ds::ColumnType::DATETIME}},
                               {{.name = "cards_deck_at", .columns = {"deck", "at"}}, {.name = "cards_at", .columns = {"at"}}});
  sqlite_->create_all({&indexed});
  const std::vector<std::string> expected = {R"(CREATE INDEX "cards_at" ON "cards" ("at"))",
                                             R"(CREATE INDEX "cards_deck_at" ON "cards" ("deck", "at"))"};
  EXPECT_EQ(index_sql(db_path(), "cards"), expected);
  // A second create_all on the same model must not add or change any index.
  sqlite_->create_all({&indexed});  // nothing to add
  EXPECT_EQ(index_sql(db_path(), "cards"), expected);

  // A table made before its model declared indexes keeps its rows and gains them.
  raw_sql(R"(CREATE TABLE "older" ("id" TEXT NOT NULL, "deck" TEXT, PRIMARY KEY ("id"));
             INSERT INTO "older" VALUES ('k', 'd1');)");
  const ds::TableModel older("older", {{.name = "id", .primary_key = true}, {.name = "deck"}},
                             {{.name = "older_deck", .columns = {"deck"}}});
  // older was made by raw SQL with no index; create_all adds older_deck and keeps the row k.
  sqlite_->create_all({&older});
  EXPECT_EQ(index_sql(db_path(), "older"), std::vector<std::string>{R"(CREATE INDEX "older_deck" ON "older" ("deck"))"});
  EXPECT_EQ(ids(run(sqlite_->read(older, {.conditions = {{"deck", "d1"}}}))), std::vector<std::string>{"k"});
}

// The store keeps data in the file, so a new store on the same path reads the row.
TEST_F(SQLDataStoreTest, FilesPersistAndMemoryDatabasesArePrivate) {
  add("kept", "on disk");
  sqlite_->create_all({&kNotes});  // existing tables stay as they are
  ds::SQLiteDataStore reopened(db_path());
  EXPECT_EQ(ids(run(reopened.read(kNotes, {}))), std::vector<std::string>{"kept"});

  // Each ":memory:" store is its own database: the second never had the table, so its read fails.
  ds::SQLiteDataStore memory(":memory:");
  memory.create_all({&kNotes});
  run(memory.create({ds::Row(kNotes, {{"id", "m"}})}));
  EXPECT_EQ(ids(run(memory.read(kNotes, {}))), std::vector<std::string>{"m"});
  ds::SQLiteDataStore other_memory(":memory:");
  EXPECT_THROW(run(other_memory.read(kNotes, {})), zelk::RuntimeError);  // no such table

  // Opening a file in a directory that does not exist raises RuntimeError when the store is built.
  EXPECT_THROW(ds::SQLiteDataStore((dir_.path() / "missing" / "x.db").string()), zelk::RuntimeError);
}


// ---- where operations run ----

using zelk::testing::SqliteStatementLog;
namespace aio = zelk::aio;

// Rows of kNotes with the ids "<prefix>0", "<prefix>1", ...
std::vector<ds::Row> notes(const std::string& prefix, int count) {
  // Every row has body "x", so updates filtered by body also reach these rows.
  std::vector<ds::Row> rows;
  for (int i = 0; i < count; ++i) rows.emplace_back(kNotes, ds::ColumnValues{{"id", prefix + std::to_string(i)}, {"body", "x"}});
  return rows;
}

// Turns of the caller's loop: enough for a task to reach its first suspension, or to finish when
// it needs no worker.
aio::Task<void> turns(int count) {
  // Each sleep(0) gives the loop one turn.
  for (int i = 0; i < count; ++i) co_await aio::sleep(0);
}

// Which threads ran the statements: short operations on the caller's, the others on a worker.
TEST_F(SQLDataStoreTest, ShortOperationsRunOnTheCallersThreadAndLongOnesOnAWorker) {
  // The limit is 256 rows: creates of at most 256 rows, reads limited to at most 256, and updates
  // whose conditions include the key run on the caller's thread. Larger or unbounded ones, and
  // updates without a key value, run on a worker.
  add("a", "x");
  SqliteStatementLog log;
  // Opened after the log, so its statements are recorded.
  ds::SQLiteDataStore store(db_path());  // opened after the log, which watches new connections only
  struct Case {
    const char* name;
    std::function<void()> operation;
    const char* statement;
    bool on_callers_thread;
  };
  const std::vector<Case> cases = {
      {"create of 256 rows", [&] { run(store.create(notes("short", 256))); }, "INSERT", true},
      {"create of 257 rows", [&] { run(store.create(notes("long", 257))); }, "INSERT", false},
      {"read of at most 256 rows", [&] { run(store.read(kNotes, {}, {.limit = 256})); }, "SELECT", true},
      {"read of at most 257 rows", [&] { run(store.read(kNotes, {}, {.limit = 257})); }, "SELECT", false},
      {"read without a limit", [&] { run(store.read(kNotes, {})); }, "SELECT", false},
      {"update of the row its key picks",
       [&] { run(store.update(kNotes, {.conditions = {{"body", "x"}, {"id", "a"}}}, {{"pinned", true}})); }, "UPDATE",
       true},
      {"update of the rows another column picks",
       [&] { run(store.update(kNotes, {.conditions = {{"body", "x"}}}, {{"pinned", true}})); }, "UPDATE", false},
      {"update of the rows without a key",
       [&] { run(store.update(kNotes, {.conditions = {{"id", nullptr}}}, {{"pinned", true}})); }, "UPDATE", false},
      {"create then update by key",
       [&] {
         run(store.create_then_update(notes("then", 2), kNotes, {.conditions = {{"id", "a"}}}, {{"pinned", false}}));
       },
       "INSERT", true},
      {"create then update by another column",
       [&] {
         run(store.create_then_update(notes("more", 2), kNotes, {.conditions = {{"body", "x"}}}, {{"pinned", false}}));
       },
       "INSERT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Throws away whatever the previous case logged.
    log.take();
    c.operation();
    // Keeps only the statements that start with this case's keyword.
    const auto runs = SqliteStatementLog::starting_with(log.take(), c.statement);
    ASSERT_FALSE(runs.empty());
    for (const auto& statement : runs) {
      EXPECT_EQ(statement.thread == std::this_thread::get_id(), c.on_callers_thread) << statement.sql;
    }
  }
}

// One prepared statement serves every run of the same operation: with other values, another
// limit, after a run that failed, and after another connection replaced the table under it.
TEST_F(SQLDataStoreTest, EachStatementIsPreparedOnceAndReusedAfterAFailure) {
  SqliteStatementLog log;
  ds::SQLiteDataStore store(db_path());
  auto insert_runs = [&] {
    std::vector<int> out;
    // runs counts how many times a logged prepared statement has been executed, in order.
    for (const auto& statement : SqliteStatementLog::starting_with(log.take(), "INSERT")) out.push_back(statement.runs);
    return out;
  };
  run(store.create({ds::Row(kNotes, {{"id", "n1"}})}));
  for (auto rows : {std::vector<ds::Row>{ds::Row(kNotes, {{"id", "n2"}}), ds::Row(kNotes, {{"id", "n1"}})},
                    std::vector<ds::Row>{ds::Row(kNotes, {{"id", "n1"}})}}) {
    EXPECT_THROW(run(store.create(std::move(rows))), zelk::RuntimeError);
  }
  run(store.create({ds::Row(kNotes, {{"id", "n3"}})}));
  // n1 is run 1; the failed batch is runs 2 and 3; the lone n1 is run 4; n3 is run 5, all on one
  // INSERT statement.
  EXPECT_EQ(insert_runs(), (std::vector<int>{1, 2, 3, 4, 5}));
  // n2 was rolled back with its failed batch.
  EXPECT_EQ(ids(run(store.read(kNotes, {}))), (std::vector<std::string>{"n1", "n3"}));

  log.take();
  std::vector<std::size_t> sizes;
  for (std::size_t limit : {1u, 2u, 1u}) sizes.push_back(run(store.read(kNotes, {}, {.limit = limit})).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 1}));
  std::vector<int> select_runs;
  for (const auto& statement : SqliteStatementLog::starting_with(log.take(), "SELECT")) select_runs.push_back(statement.runs);
  // Three reads with the limits 1, 2 and 1 are runs 1, 2 and 3 of one SELECT statement.
  EXPECT_EQ(select_runs, (std::vector<int>{1, 2, 3}));

  // The table is replaced with the same columns in another order, plus a row of its own.
  raw_sql(R"(DROP TABLE notes; CREATE TABLE notes ("pinned" BOOLEAN, "at" DATETIME, "body" TEXT, "id" TEXT NOT NULL, PRIMARY KEY ("id"));
             INSERT INTO notes (id, body, pinned) VALUES ('fresh', 'new table', 1);)");
  const auto rows = run(store.read(kNotes, {}, {.limit = 1}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(at(rows[0], "id"), ds::SqlValue("fresh"));
  // pinned stored as 1 is read back as true, so columns are matched by name and not by position.
  EXPECT_EQ(at(rows[0], "pinned"), ds::SqlValue(true));
  run(store.create({ds::Row(kNotes, {{"id", "n4"}, {"body", "after"}})}));
  EXPECT_EQ(ids(run(store.read(kNotes, {.conditions = {{"body", "after"}}}))), std::vector<std::string>{"n4"});
}

// The environment's workers, holding what is handed to them until release().
class HeldWorkers : public zelk::EnvWrapper {
 public:
  // Starts out holding: every job scheduled from now on is queued until release().
  HeldWorkers() : EnvWrapper(zelk::current_env()) {}
  void schedule(std::function<void()> work) override {
    {
      // schedule can be called from other threads, so the lock guards both holding_ and held_.
      std::lock_guard lock(mutex_);
      if (holding_) {
        held_.push_back(std::move(work));
        return;
      }
    }
    EnvWrapper::schedule(std::move(work));
  }
  void release() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      // After this, new jobs go straight through; the held ones are then scheduled outside the
      // lock, in the order they arrived.
      work.swap(held_);
    }
    for (auto& job : work) EnvWrapper::schedule(std::move(job));
  }

 private:
  std::mutex mutex_;
  bool holding_ = true;
  std::deque<std::function<void()>> held_;
};

aio::Task<std::vector<ds::ColumnValues>> long_write_then_short_read(std::shared_ptr<ds::SQLiteDataStore> store,
                                                                   HeldWorkers& workers) {
  // 300 rows is over the 256-row limit, so the write goes to a worker, where HeldWorkers holds it.
  auto long_write = aio::current_loop().create_task(store->create(notes("n", 300)));
  // A one-row read would run on the loop's thread but is queued behind the write.
  auto short_read = aio::current_loop().create_task(store->read(kNotes, {}, {.limit = 1}));
  co_await turns(3);
  EXPECT_FALSE(short_read.done());  // it waits for the write, whose job has not run yet
  workers.release();
  // Releasing the worker lets the write finish, after which the read can run.
  co_await long_write.join();
  co_return co_await short_read.join();
}

TEST_F(SQLDataStoreTest, AShortOperationCalledAfterAQueuedOneRunsAfterIt) {
  auto workers = std::make_shared<HeldWorkers>();
  std::vector<ds::ColumnValues> rows;
  {
    // The store's jobs pass through workers only while this scope is alive.
    zelk::ScopedEnv scope(workers);
    rows = run(long_write_then_short_read(sqlite_, *workers));
  }
  // The read returns n0, the first of the 300 rows, so it ran after the write.
  EXPECT_EQ(ids(rows), std::vector<std::string>{"n0"});
}

// Another connection holding the file: a short operation does not hold the caller's loop while
// it waits, but waits on a worker and then does all of its work.
TEST_F(SQLDataStoreTest, AShortOperationThatMeetsAnotherConnectionsLockWaitsOnAWorker) {
  // The cases build on each other: b is created pinned, a is then pinned, the read counts both,
  // and c is created and then pinned.
  add("a", "x");
  struct Case {
    const char* name;
    std::function<aio::Task<std::size_t>()> operation;
    std::size_t answer;
    std::vector<std::string> pinned_after;
  };
  // Turns create, which returns nothing, into a task answering 0.
  auto answering_zero = [](aio::Task<void> task) -> aio::Task<std::size_t> {
    co_await std::move(task);
    co_return 0;
  };
  auto read_count = [this]() -> aio::Task<std::size_t> {
    co_return (co_await sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}, {.limit = 10})).size();
  };
  const std::vector<Case> cases = {
      {"create", [&] { return answering_zero(sqlite_->create({ds::Row(kNotes, {{"id", "b"}, {"pinned", true}})})); }, 0,
       {"b"}},
      {"update", [&] { return sqlite_->update(kNotes, {.conditions = {{"id", "a"}}}, {{"pinned", true}}); }, 1,
       {"a", "b"}},
      {"read", read_count, 2, {"a", "b"}},
      {"create then update",
       [&] {
         return sqlite_->create_then_update({ds::Row(kNotes, {{"id", "c"}})}, kNotes, {.conditions = {{"id", "c"}}},
                                            {{"pinned", true}});
       },
       1, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
    // The other connection takes the exclusive lock before the operation starts.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::size_t answer = run([&]() -> aio::Task<std::size_t> {
      auto operation = aio::current_loop().create_task(c.operation());
      // The loop keeps turning while the operation waits, so the wait does not block the caller's
      // loop.
      co_await turns(3);
      EXPECT_FALSE(operation.done());
      // Committing releases the lock so that the operation can finish all of its work.
      EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      co_return co_await operation.join();
    }());
    // Closed only after the operation has finished.
    sqlite3_close(other);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}))), c.pinned_after);
  }
}

}  // namespace
}  // namespace chat_history_test
