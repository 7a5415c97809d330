#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "fixture.hpp"

namespace chat_history_test {
namespace {

using zelk::py::DateTime;
using zelk::py::Microseconds;

const ds::TableModel kNotes("notes",
                            {
                                {.name = "id", .primary_key = true},
                                {.name = "body"},
                                {.name = "at", .type = ds::ColumnType::DATETIME},
                                {.name = "pinned", .type = ds::ColumnType::BOOLEAN, .default_value = false},
                            });

class SQLDataStoreTest : public SQLiteFixture {
 protected:
  void SetUp() override {
    SQLiteFixture::SetUp();
    sqlite_->create_all({&kNotes});
  }
  void add(std::string id, ds::SqlValue body, ds::SqlValue at = nullptr) {
    run(sqlite_->create(
        {ds::Row(kNotes, {{"id", std::move(id)}, {"body", std::move(body)}, {"at", std::move(at)}})}));
  }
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
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
};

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
         run(sqlite_->read(kNotes, {.conditions = {{"conversation_id", "c"}}}));
       }},
  };
  add("n1", "keep");
  for (const auto& [name, call] : cases) {
    EXPECT_THROW(call(), zelk::ValueError) << name;
  }
  EXPECT_EQ(ids(rows_of(kNotes)), std::vector<std::string>{"n1"});
  EXPECT_EQ(at(rows_of(kNotes)[0], "body"), ds::SqlValue("keep"));
}

TEST_F(SQLDataStoreTest, MisuseIsRefusedWithClearErrors) {
  EXPECT_THROW(run(sqlite_->create({ds::Row(kNotes, {{"id", "n"}, {"pinned", "yes"}})})), zelk::TypeError);
  EXPECT_THROW(run(sqlite_->read(kNotes, {.conditions = {{"at", "2025-01-01"}}})), zelk::TypeError);
  EXPECT_THROW(run(sqlite_->create({ds::Row(kNotes, {{"id", "n"}, {"id", "m"}})})), zelk::ValueError);
  EXPECT_THROW(run(sqlite_->update(kNotes, {}, {})), zelk::ValueError);
  EXPECT_THROW(run(sqlite_->read(kNotes, {}, {.columns = std::vector<std::string>{}})), zelk::ValueError);
  EXPECT_THROW(ds::TableModel("bad name", {{.name = "id"}}), zelk::ValueError);
  EXPECT_THROW(ds::TableModel("t", {{.name = "id"}, {.name = "id"}}), zelk::ValueError);
  EXPECT_THROW(ds::TableModel("t", {{.name = "b", .type = ds::ColumnType::BOOLEAN, .default_value = "1"}}),
               zelk::ValueError);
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

TEST_F(SQLDataStoreTest, FiltersAreConjunctionsAndNoneMatchesNull) {
  add("a", "x");
  add("b", nullptr);
  add("c", "x");
  run(sqlite_->update(kNotes, {.conditions = {{"id", "c"}}}, {{"pinned", true}}));
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"body", nullptr}}}))),
            std::vector<std::string>{"b"});
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"body", "x"}, {"pinned", false}}}))),
            std::vector<std::string>{"a"});
  EXPECT_EQ(run(sqlite_->update(kNotes, {.conditions = {{"body", "x"}}}, {{"pinned", true}})), 2u);
  EXPECT_EQ(run(sqlite_->update(kNotes, {.conditions = {{"id", "zz"}}}, {{"pinned", true}})), 0u);
}

// The SQLite store runs both in one job; the counting wrapper takes the default, create then
// update. Both update what the insert just wrote, and nothing when the insert is refused.
TEST_F(SQLDataStoreTest, CreateThenUpdateUpdatesOnlyOnceTheRowsAreIn) {
  for (ds::BaseSQLDataStore* store : std::initializer_list<ds::BaseSQLDataStore*>{sqlite_.get(), store_.get()}) {
    SCOPED_TRACE(store == sqlite_.get() ? "sqlite" : "default");
    raw_sql("DELETE FROM notes");
    add("a", "x");
    EXPECT_EQ(run(store->create_then_update({ds::Row(kNotes, {{"id", "b"}, {"body", "x"}})}, kNotes,
                                            {.conditions = {{"body", "x"}}}, {{"pinned", true}})),
              2u);
    EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}))),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(run(store->create_then_update({ds::Row(kNotes, {{"id", "c"}}), ds::Row(kNotes, {{"id", "a"}})},
                                               kNotes, {}, {{"pinned", false}})),
                 zelk::RuntimeError);
    EXPECT_EQ(ids(run(sqlite_->read(kNotes, {.conditions = {{"pinned", true}}}))),
              (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(store_->creates, 2);
  EXPECT_EQ(store_->updates, 1);
  // The SQLite store checks the update before it inserts anything.
  EXPECT_THROW(run(sqlite_->create_then_update({ds::Row(kNotes, {{"id", "d"}})}, kNotes, {}, {{"nope", true}})),
               zelk::ValueError);
  EXPECT_EQ(ids(rows_of(kNotes)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SQLDataStoreTest, TiesOnTheOrderColumnFollowInsertionInTheOrdersDirection) {
  for (const char* id : {"b1", "a2", "c3", "a4"}) add(id, "same");
  add("z5", "earlier");
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "body", .order_desc = true}))),
            (std::vector<std::string>{"a4", "c3", "a2", "b1", "z5"}));
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "body"}))),
            (std::vector<std::string>{"z5", "b1", "a2", "c3", "a4"}));
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.columns = {{"id"}}}))),
            (std::vector<std::string>{"b1", "a2", "c3", "a4", "z5"}));
}

TEST_F(SQLDataStoreTest, DateTimesAreKeptInUtcSoThatTextOrderIsTimeOrder) {
  const Microseconds plus9 = std::chrono::hours(9);
  add("tokyo-noon", "", DateTime(2025, 3, 1, 12, 0, 0, 0, plus9));  // 03:00 UTC
  add("utc-5am", "", DateTime(2025, 3, 1, 5, 0, 0, 0, zelk::py::UTC));
  add("naive-4am", "", DateTime(2025, 3, 1, 4, 0, 0, 250));  // taken as UTC
  EXPECT_EQ(ids(run(sqlite_->read(kNotes, {}, {.order_by = "at", .order_desc = true}))),
            (std::vector<std::string>{"utc-5am", "naive-4am", "tokyo-noon"}));
  auto tokyo =
      run(sqlite_->read(kNotes, {.conditions = {{"at", DateTime(2025, 3, 1, 3, 0, 0, 0, zelk::py::UTC)}}}));
  ASSERT_EQ(tokyo.size(), 1u);
  const auto& read_back = std::get<DateTime>(at(tokyo[0], "at"));
  EXPECT_EQ(read_back.utc_offset(), zelk::py::UTC);
  EXPECT_EQ(read_back, DateTime(2025, 3, 1, 12, 0, 0, 0, plus9));
  // The stored text itself: fixed width, UTC.
  raw_sql("CREATE TABLE probe AS SELECT at FROM notes WHERE id = 'naive-4am'");
  ds::TableModel probe("probe", {{.name = "at"}});
  EXPECT_EQ(at(run(sqlite_->read(probe, {})).at(0), "at"), ds::SqlValue("2025-03-01 04:00:00.000250"));
}

TEST_F(SQLDataStoreTest, ValuesOfOtherWritersThatDoNotFitTheirColumnRaise) {
  raw_sql("INSERT INTO notes (id, pinned) VALUES ('p', 'maybe')");
  EXPECT_THROW(run(sqlite_->read(kNotes, {})), zelk::ValueError);
  raw_sql("DELETE FROM notes; INSERT INTO notes (id, at) VALUES ('t', 'yesterday')");
  EXPECT_THROW(run(sqlite_->read(kNotes, {})), zelk::ValueError);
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

TEST_F(SQLDataStoreTest, IndexesAreMadeWithTheirTableAndAddedToATableMadeWithoutThem) {
  const ds::TableModel indexed("cards", {{.name = "id", .primary_key = true}, {.name = "deck"}, {.name = "at", .type = ds::ColumnType::DATETIME}},
                               {{.name = "cards_deck_at", .columns = {"deck", "at"}}, {.name = "cards_at", .columns = {"at"}}});
  sqlite_->create_all({&indexed});
  const std::vector<std::string> expected = {R"(CREATE INDEX "cards_at" ON "cards" ("at"))",
                                             R"(CREATE INDEX "cards_deck_at" ON "cards" ("deck", "at"))"};
  EXPECT_EQ(index_sql(db_path(), "cards"), expected);
  sqlite_->create_all({&indexed});  // nothing to add
  EXPECT_EQ(index_sql(db_path(), "cards"), expected);

  // A table made before its model declared indexes keeps its rows and gains them.
  raw_sql(R"(CREATE TABLE "older" ("id" TEXT NOT NULL, "deck" TEXT, PRIMARY KEY ("id"));
             INSERT INTO "older" VALUES ('k', 'd1');)");
  const ds::TableModel older("older", {{.name = "id", .primary_key = true}, {.name = "deck"}},
                             {{.name = "older_deck", .columns = {"deck"}}});
  sqlite_->create_all({&older});
  EXPECT_EQ(index_sql(db_path(), "older"), std::vector<std::string>{R"(CREATE INDEX "older_deck" ON "older" ("deck"))"});
  EXPECT_EQ(ids(run(sqlite_->read(older, {.conditions = {{"deck", "d1"}}}))), std::vector<std::string>{"k"});
}

TEST_F(SQLDataStoreTest, FilesPersistAndMemoryDatabasesArePrivate) {
  add("kept", "on disk");
  sqlite_->create_all({&kNotes});  // existing tables stay as they are
  ds::SQLiteDataStore reopened(db_path());
  EXPECT_EQ(ids(run(reopened.read(kNotes, {}))), std::vector<std::string>{"kept"});

  ds::SQLiteDataStore memory(":memory:");
  memory.create_all({&kNotes});
  run(memory.create({ds::Row(kNotes, {{"id", "m"}})}));
  EXPECT_EQ(ids(run(memory.read(kNotes, {}))), std::vector<std::string>{"m"});
  ds::SQLiteDataStore other_memory(":memory:");
  EXPECT_THROW(run(other_memory.read(kNotes, {})), zelk::RuntimeError);  // no such table

  EXPECT_THROW(ds::SQLiteDataStore((dir_.path() / "missing" / "x.db").string()), zelk::RuntimeError);
}

}  // namespace
}  // namespace chat_history_test
