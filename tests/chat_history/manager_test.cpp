/*
 * Exercises the chat history manager over SQLite. Storing writes an exchange as two linked message
 * rows and touches the conversation's updated time. The run entry checks its dict-style arguments.
 * Retrieving walks parent links from a chosen or newest message, pairs what it finds and may hand
 * the pairs to a processor, with a fallback when nothing is kept. Updating changes single
 * messages. The fixture's counting store shows how many creates, updates and reads each call makes
 * and can be made to fail create. A pinned clock makes stored times predictable, and captured logs
 * let warnings be checked word for word.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <regex>
#include <thread>
#include <utility>
#include <zelk/py/datetime.hpp>
#include <zelk_memory/chat_history_manager.hpp>
#include "chat_history_manager/access.hpp"
#include "utils/metadata.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/sqlite_statement_log.hpp>

#include "fixture.hpp"

namespace chat_history_test {
namespace {

using schema::MessagePair;
using schema::OperationType;
using zelk::Json;
using zelk::Value;
using zelk::ValueMap;
using zelk::py::DateTime;
using zelk_inference::Message;
using zelk_memory::chat_history_manager::ChatHistoryManager;
using zelk_memory::chat_history_manager::ChatHistoryManagerOptions;
using zelk_memory::chat_history_manager::RunArguments;
using zelk_memory::chat_history_manager::StoreOptions;
using zelk_memory::chat_history_manager::chat_history_processor::BaseChatHistoryProcessor;

// The conversation row's initial updated_time; a later value different from this shows a call
// touched the conversation.
const DateTime kEpoch(2025, 1, 1, 0, 0, 0, 0, zelk::py::UTC);

// Each test starts with conversation c1 present and a manager over the counting store.
class ChatHistoryManagerTest : public SQLiteFixture {
 protected:
  void SetUp() override {
    SQLiteFixture::SetUp();
    run(sqlite_->create({ds::Row(schema::ConversationModel, {{"id", "c1"}, {"updated_time", kEpoch}})}));
    // Reset after seeding, so the seed row's create is not counted against the manager.
    store_->creates = store_->updates = store_->reads = 0;
    manager_ = std::make_unique<ChatHistoryManager>(store_);
  }

  // Stores one exchange with the given ids; the user message is "u<n>", the answer "a<n>".
  void exchange(const std::string& n, std::optional<std::string> parent = std::nullopt,
                ChatHistoryManager* on = nullptr) {
    // Every exchange gets fixed ids u<n> and a<n>, so later exchanges can name a<n> as their
    // parent and tests can start walks from known ids.
    run((on ? on : manager_.get())
            ->store("c1", "o1", "u" + n, "a" + n,
                    {.user_message_id = "u" + n, .assistant_message_id = "a" + n, .parent_id = parent}));
  }

  std::vector<std::string> texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text());
    return out;
  }

  // Always asks for conversation c1 of organization o1 and keeps only the texts.
  std::vector<std::string> retrieve(zelk_memory::chat_history_manager::RetrieveOptions options = {},
                                    ChatHistoryManager* on = nullptr) {
    return texts(run((on ? on : manager_.get())->retrieve("c1", "o1", std::move(options))));
  }

  // Reads straight from SQLite, bypassing the counters; anything but exactly one row raises
  // KeyError.
  ds::ColumnValues message_row(const std::string& id) {
    auto rows = run(sqlite_->read(schema::MessageModel, {.conditions = {{"id", id}}}));
    if (rows.size() != 1) throw zelk::KeyError(id);
    return rows[0];
  }

  DateTime conversation_updated_time() {
    // Reads the sole conversation row directly; at(0) throws if it is missing.
    return std::get<DateTime>(at(rows_of(schema::ConversationModel).at(0), "updated_time"));
  }

  // Pins the wall clock. It moves only when advance is called, so DateTime::now_utc() equals the
  // time the manager wrote.
  zelk::testing::ManualEnvGuard clock_{
      zelk::testing::wall_us(DateTime(2025, 6, 1, 10, 0, 0, 0, zelk::py::UTC).timestamp_us())};
  std::unique_ptr<ChatHistoryManager> manager_;
  zelk::testing::LogCapture logs_;
};

// ---- store ----

TEST_F(ChatHistoryManagerTest, StoreWritesTwoLinkedRowsAndTouchesTheConversation) {
  run(manager_->store("c1", "o1", "Hi", "Hello!",
                     {.is_active = true,
                      .feedback = "good",
                      .source = "web",
                      .user_metadata = Json{{"lang", "fr"}, {"note", "caf\u00e9 \U0001F600"}},
                      .assistant_metadata = Json::object()}));
  // Both rows go in a single create call.
  EXPECT_EQ(store_->creates, 1);
  auto rows = rows_of(schema::MessageModel);
  ASSERT_EQ(rows.size(), 2u);
  const auto& user = rows[0];
  const auto& assistant = rows[1];
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto& user_id = std::get<std::string>(at(user, "id"));
  const auto& assistant_id = std::get<std::string>(at(assistant, "id"));
  EXPECT_TRUE(std::regex_match(user_id, uuid)) << user_id;
  EXPECT_TRUE(std::regex_match(assistant_id, uuid)) << assistant_id;
  EXPECT_NE(user_id, assistant_id);
  // The clock has not moved, so this equals the stored created_time.
  const DateTime now = DateTime::now_utc();
  // With no parent given, the user row's parent is the conversation id. Its feedback and source
  // stay null and user even though the options give good and web. Metadata is stored as JSON text
  // with non-ASCII escaped, and the emoji becomes a surrogate pair.
  const ds::ColumnValues expected_user = {
      {"id", user_id},
      {"conversation_id", "c1"},
      {"organization_id", "o1"},
      {"role", "user"},
      {"content", "Hi"},
      {"parent_id", "c1"},
      {"created_time", now},
      {"is_active", true},
      {"feedback", nullptr},
      {"source", "user"},
      {"metadata_", "{\"lang\": \"fr\", \"note\": \"caf\\u00e9 \\ud83d\\ude00\"}"}};
  // The assistant row points at the user row and takes the given feedback, source and is_active;
  // an empty metadata object is stored as {}.
  const ds::ColumnValues expected_assistant = {
      {"id", assistant_id},  {"conversation_id", "c1"}, {"organization_id", "o1"}, {"role", "assistant"},
      {"content", "Hello!"}, {"parent_id", user_id},    {"created_time", now},     {"is_active", true},
      {"feedback", "good"},  {"source", "web"},         {"metadata_", "{}"}};
  EXPECT_EQ(user, expected_user);
  EXPECT_EQ(assistant, expected_assistant);
  // The conversation is touched after the write, with the same instant.
  EXPECT_EQ(conversation_updated_time(), now);
}

TEST_F(ChatHistoryManagerTest, StoreKeepsGivenIdsAndDrawsFreshOnesForEmptyOnes) {
  run(manager_->store("c1", "o1", "u", "a",
                     {.user_message_id = "mine", .assistant_message_id = "", .parent_id = "p0"}));
  // The given user id is kept as is, and the given parent is used instead of the conversation id.
  auto user = message_row("mine");
  EXPECT_EQ(at(user, "parent_id"), ds::SqlValue("p0"));
  auto rows = rows_of(schema::MessageModel);
  const auto& assistant_id = std::get<std::string>(at(rows[1], "id"));
  // The empty assistant id is treated as absent, and a fresh 36-character id is drawn for it.
  EXPECT_EQ(assistant_id.size(), 36u);
  EXPECT_EQ(at(rows[1], "parent_id"), ds::SqlValue("mine"));
  // An empty parent id also falls back to the conversation id.
  run(manager_->store("c1", "o1", "u", "a", {.parent_id = ""}));
  EXPECT_EQ(at(rows_of(schema::MessageModel)[2], "parent_id"), ds::SqlValue("c1"));
}

// NaN, infinities at any depth and metadata that is not an object all raise TypeError, before any
// create or update reaches the store.
TEST_F(ChatHistoryManagerTest, MetadataWithoutAJsonFormIsRefusedBeforeAnythingIsWritten) {
  const std::vector<StoreOptions> cases = {
      {.user_metadata = Json{{"score", std::nan("")}}},
      {.assistant_metadata = Json{{"deep", {{"inf", {1.0, INFINITY}}}}}},
      {.assistant_metadata = Json::array({1, 2})},
  };
  for (const auto& options : cases) {
    EXPECT_THROW(run(manager_->store("c1", "o1", "u", "a", options)), zelk::TypeError);
  }
  // Update checks metadata the same way.
  EXPECT_THROW(run(manager_->update("c1", "m", {.metadata = Json{{"x", -INFINITY}}})), zelk::TypeError);
  EXPECT_EQ(store_->creates + store_->updates, 0);
  EXPECT_TRUE(rows_of(schema::MessageModel).empty());
}

// Metadata nested past MAX_METADATA_DEPTH raises ValueError. A 100000-level object has to be
// refused without exhausting the stack.
TEST_F(ChatHistoryManagerTest, MetadataNestedPastTheLimitIsRefusedWithoutRecursion) {
  // Deep enough to overflow the stack of any recursive walk.
  Json deep = Json::object();
  Json* inner = &deep;
  for (int i = 0; i < 100000; ++i) inner = &((*inner)["k"] = Json::object());
  StoreOptions options;
  options.user_metadata = std::move(deep);
  EXPECT_THROW(run(manager_->store("c1", "o1", "u", "a", std::move(options))), zelk::ValueError);
  Json at_limit = Json::object();
  inner = &at_limit;
  // Counting from 1 because the outer object is a level itself, this builds exactly
  // MAX_METADATA_DEPTH levels, which is still accepted.
  for (std::size_t i = 1; i < zelk_memory::utils::metadata::MAX_METADATA_DEPTH; ++i) inner = &((*inner)["k"] = Json::object());
  run(manager_->store("c1", "o1", "u", "a", {.assistant_metadata = std::move(at_limit)}));
  EXPECT_EQ(store_->creates, 1);
}

// Tasks made before the manager is destroyed still run after it. They start only when run: the
// retrieve task, made before the store and update ran, still sees u2 and the edited A1.
TEST_F(ChatHistoryManagerTest, PendingOperationsOutliveTheirManager) {
  exchange("1");
  auto store = manager_->store("c1", "o1", "u2", "a2", {.user_message_id = "u2", .parent_id = "a1"});
  auto update = manager_->update("c1", "a1", {.content = "A1"});
  auto retrieve = manager_->retrieve("c1", "o1");
  RunArguments kwargs{{"conversation_id", Value("c1")}, {"organization_id", Value("o1")},
                      {"operation", OperationType::RETRIEVE}};
  // RETRIEVE through the run entry returns the messages wrapped in an optional.
  auto entry = manager_->run(std::move(kwargs));
  manager_.reset();
  run(std::move(store));
  run(std::move(update));
  EXPECT_EQ(texts(run(std::move(retrieve))), (std::vector<std::string>{"u1", "A1", "u2", "a2"}));
  EXPECT_EQ(texts(run(std::move(entry)).value()), (std::vector<std::string>{"u1", "A1", "u2", "a2"}));
}

// When create throws, no update is attempted, so updated_time keeps its seed value.
TEST_F(ChatHistoryManagerTest, FailingCreateLeavesTheConversationUntouched) {
  store_->fail_create = true;
  EXPECT_THROW(run(manager_->store("c1", "o1", "u", "a")), zelk::RuntimeError);
  EXPECT_EQ(store_->updates, 0);
  EXPECT_EQ(conversation_updated_time(), kEpoch);
}

// ---- _run ----

TEST_F(ChatHistoryManagerTest, RunRefusesIncompleteArgumentsWithFixedMessages) {
  // These texts are compared verbatim against e.what().
  const std::string conversation =
      "The input kwargs for chat history manager must include a `conversation_id` key.";
  const std::string organization =
      "The input kwargs for chat history manager must include a `organization_id` key.";
  const std::string operation =
      "The input kwargs for chat history manager must include an `operation` key with either `RETRIEVE` or "
      "`STORE` as the value.";
  const std::string store_message =
      "The input kwargs for chat history manager must include `user_message` and `assistant_message` keys "
      "for the `STORE` operation.";
  const RunArguments ids = {{"conversation_id", "c1"}, {"organization_id", "o1"}};
  // Copies the ids and lays the extra keys over them, replacing any already there.
  auto with = [&](RunArguments extra) {
    RunArguments all = ids;
    for (auto& [k, v] : extra) all.insert_or_assign(k, v);
    return all;
  };
  // Checks go in order: conversation id, organization id, then operation, which must be the enum
  // value and not a lowercase string. For STORE, both message texts follow, and null or empty
  // counts as missing.
  const std::vector<std::pair<RunArguments, std::string>> cases = {
      {{{"organization_id", "o1"}}, conversation},
      {{{"conversation_id", "c1"}}, organization},
      {ids, operation},
      {with({{"operation", "store"}}), operation},
      {with({{"operation", "retrieve"}}), operation},
      {with({{"operation", OperationType::STORE}, {"assistant_message", "a"}}), store_message},
      {with({{"operation", OperationType::STORE}, {"user_message", nullptr}, {"assistant_message", "a"}}),
       store_message},
      {with({{"operation", OperationType::STORE}, {"user_message", ""}, {"assistant_message", "a"}}),
       store_message},
      {with({{"operation", OperationType::STORE}, {"user_message", "u"}}), store_message},
      {with({{"operation", OperationType::STORE}, {"user_message", "u"}, {"assistant_message", ""}}),
       store_message},
  };
  for (const auto& [kwargs, message] : cases) {
    try {
      run(manager_->run(kwargs));
      ADD_FAILURE() << "accepted: " << message;
    } catch (const zelk::ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
  // A string pair_limit and an integer is_active are wrong types and raise TypeError, not
  // ValueError.
  EXPECT_THROW(run(manager_->run(with({{"operation", OperationType::RETRIEVE}, {"pair_limit", "5"}}))),
               zelk::TypeError);
  EXPECT_THROW(run(manager_->run(with({{"operation", OperationType::STORE},
                                       {"user_message", "u"},
                                       {"assistant_message", "a"},
                                       {"is_active", 1}}))),
               zelk::TypeError);
  // None of the refused calls reached the store.
  EXPECT_EQ(store_->creates + store_->reads + store_->updates, 0);
}

TEST_F(ChatHistoryManagerTest, RunStoresAndRetrievesThroughTheEntry) {
  // The extra key is not one run reads, and it has no effect on any call.
  RunArguments base = {
      {"conversation_id", "c1"}, {"organization_id", "o1"}, {"ignored", OperationType::STORE}};
  for (int i = 1; i <= 6; ++i) {
    RunArguments kwargs = base;
    // insert keeps existing keys, but none of these are in base, so all are added.
    kwargs.insert({{"operation", OperationType::STORE},
                   {"user_message", "u" + std::to_string(i)},
                   {"assistant_message", "a" + std::to_string(i)},
                   {"assistant_message_id", "a" + std::to_string(i)},
                   {"parent_id", i == 1 ? Value(nullptr) : Value("a" + std::to_string(i - 1))},
                   {"is_active", nullptr},
                   {"user_metadata", ValueMap{{"turn", i}}}});
    // STORE through run returns no value.
    EXPECT_EQ(run(manager_->run(kwargs)), std::nullopt);
  }
  // An is_active given as null is stored as true.
  EXPECT_EQ(at(message_row("a1"), "is_active"), ds::SqlValue(true));
  RunArguments retrieve = base;
  // A null pair_limit means the default, which here keeps five of the six pairs and drops u1/a1.
  retrieve.insert({{"operation", OperationType::RETRIEVE}, {"pair_limit", nullptr}});
  auto result = run(manager_->run(retrieve));
  ASSERT_TRUE(result);
  EXPECT_EQ(texts(*result),
            (std::vector<std::string>{"u2", "a2", "u3", "a3", "u4", "a4", "u5", "a5", "u6", "a6"}));
  // user_metadata given as a value map comes back as JSON on the user message.
  EXPECT_EQ(result->front().metadata, (Json{{"turn", 2}}));
  EXPECT_EQ(*result, run(manager_->retrieve("c1", "o1")));

  RunArguments inactive = base;
  inactive.insert({{"operation", OperationType::STORE},
                   {"user_message", "hidden"},
                   {"assistant_message", "x"},
                   {"is_active", false}});
  run(manager_->run(inactive));
  // This exchange's rows are stored inactive, so the limited retrieval below still lands on u6/a6
  // rather than this newer exchange.
  EXPECT_EQ(at(rows_of(schema::MessageModel).back(), "is_active"), ds::SqlValue(false));
  // insert would keep the null; insert_or_assign replaces it.
  retrieve.insert_or_assign("pair_limit", 1);
  EXPECT_EQ(texts(*run(manager_->run(retrieve))), (std::vector<std::string>{"u6", "a6"}));
}

// ---- retrieve ----

TEST_F(ChatHistoryManagerTest, RetrieveFollowsTheBranchOfTheChosenOrNewestMessage) {
  exchange("1");
  exchange("2", "a1");
  exchange("3", "a2");
  exchange("4", "a1");  // a second branch under the first exchange: now the newest
  // Without a start id the walk begins at the newest message a4. It follows parents through u4, a1
  // and u1, and returns them oldest first.
  EXPECT_EQ(retrieve(), (std::vector<std::string>{"u1", "a1", "u4", "a4"}));
  // An empty last_message_id acts as none.
  EXPECT_EQ(retrieve({.last_message_id = ""}), retrieve());
  EXPECT_EQ(retrieve({.last_message_id = "a3"}),
            (std::vector<std::string>{"u1", "a1", "u2", "a2", "u3", "a3"}));
  // pair_limit counts pairs back from the start message, keeping the last two of that branch.
  EXPECT_EQ(retrieve({.pair_limit = 2, .last_message_id = "a3"}),
            (std::vector<std::string>{"u2", "a2", "u3", "a3"}));
  EXPECT_EQ(retrieve({.last_message_id = "a2"}), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  logs_.clear();
  // Zero or negative limits give empty history without a warning. So do an unknown start id,
  // another organization and another conversation.
  for (std::int64_t limit : {0, -3}) EXPECT_TRUE(retrieve({.pair_limit = limit}).empty());
  EXPECT_TRUE(retrieve({.last_message_id = "nope"}).empty());
  EXPECT_TRUE(texts(run(manager_->retrieve("c1", "other-org"))).empty());
  EXPECT_TRUE(texts(run(manager_->retrieve("c2", "o1"))).empty());
  EXPECT_TRUE(logs_.messages("WARNING").empty());
}

// Two hundred chained exchanges, yet with pair_limit 2 the store returns only the four rows
// answered. The newest messages are read with a limit, not the whole conversation.
TEST_F(ChatHistoryManagerTest, RetrieveReadsTheBranchNotTheConversation) {
  exchange("0");
  for (int n = 1; n < 200; ++n) exchange(std::to_string(n), "a" + std::to_string(n - 1));
  store_->rows_read = 0;
  EXPECT_EQ(retrieve({.pair_limit = 2}), (std::vector<std::string>{"u198", "a198", "u199", "a199"}));
  EXPECT_EQ(store_->rows_read, 4u);
  // A branch that leaves the newest messages is followed by id, one message at a time.
  store_->rows_read = store_->reads = 0;
  // Starting from a10, outside the newest rows, takes three reads and at most four rows.
  EXPECT_EQ(retrieve({.pair_limit = 1, .last_message_id = "a10"}), (std::vector<std::string>{"u10", "a10"}));
  EXPECT_LE(store_->rows_read, 4u);
  EXPECT_EQ(store_->reads, 3);
}

// A short retrieval from a long conversation reads about as many rows as it answers: it neither
// steps through the table nor sorts it, on a new database and on one whose tables were made
// before the index that serves it (create_all adds the index).
TEST_F(ChatHistoryManagerTest, RetrieveNeitherScansNorSortsTheMessages) {
  exchange("0");
  for (int n = 1; n < 30; ++n) exchange(std::to_string(n), "a" + std::to_string(n - 1));
  for (bool made_before_the_index : {false, true}) {
    SCOPED_TRACE(made_before_the_index ? "tables made before the index" : "new tables");
    // Drops the index through a raw connection, giving a database with tables but no index.
    // Reopening and create_all below must put it back.
    if (made_before_the_index) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "DROP INDEX messages_conversation_newest", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    zelk::testing::SqliteStatementLog stats;
    auto reopened = std::make_shared<ds::SQLiteDataStore>(db_path());
    reopened->create_all({&schema::MessageModel, &schema::ConversationModel});
    ChatHistoryManager later(reopened);
    // Discards the statements made while opening and creating tables, so only the two retrievals
    // below are counted.
    stats.take();
    EXPECT_EQ(retrieve({.pair_limit = 2}, &later), (std::vector<std::string>{"u28", "a28", "u29", "a29"}));
    EXPECT_EQ(retrieve({.pair_limit = 1, .last_message_id = "a10"}, &later), (std::vector<std::string>{"u10", "a10"}));
    const auto runs = stats.take();
    // Two retrievals take four statements, and none may step through the whole table or sort it.
    EXPECT_EQ(runs.size(), 4u);
    for (const auto& statement : runs) {
      EXPECT_EQ(statement.full_scan_steps, 0) << statement.sql;
      EXPECT_EQ(statement.sorts, 0) << statement.sql;
    }
  }
}

// Storing, updating and retrieving never leave the caller's thread, and each statement is
// prepared once for all the calls.
TEST_F(ChatHistoryManagerTest, CallsRunOnTheCallersThreadWithEachStatementPreparedOnce) {
  // The manager later runs on a second store over the same file, so the log sees only its
  // statements.
  zelk::testing::SqliteStatementLog log;
  ChatHistoryManager later(std::make_shared<ds::SQLiteDataStore>(db_path()));
  const std::pair<std::string, std::optional<std::string>> exchanges[] = {{"1", std::nullopt}, {"2", "a1"}, {"3", "a2"}};
  for (const auto& [n, parent] : exchanges) {
    exchange(n, parent, &later);
    // Each round's feedback update adds one messages update and one more conversation touch.
    run(later.update("c1", "a" + n, {.feedback = "good"}));
    EXPECT_EQ(retrieve({.pair_limit = 1}, &later), (std::vector<std::string>{"u" + n, "a" + n}));
  }
  // The runs of each statement so far, by its first two words.
  std::map<std::string, int> runs;
  for (const auto& statement : log.take()) {
    EXPECT_EQ(statement.thread, std::this_thread::get_id()) << statement.sql;
    // Keys each statement by its text up to the second space. The value is assigned, not summed,
    // so it is that statement's total run count.
    runs[statement.sql.substr(0, statement.sql.find(' ', statement.sql.find(' ') + 1))] = statement.runs;
  }
  // Three rounds give three of each transaction statement. Two inserts per store match the two
  // rows, one select serves each retrieval, and conversations are touched by each store and each
  // update.
  EXPECT_EQ(runs, (std::map<std::string, int>{{"BEGIN IMMEDIATE", 3},
                                              {"COMMIT", 3},
                                              {"INSERT INTO", 6},
                                              {"SELECT \"id\",", 3},
                                              {"UPDATE \"conversations\"", 6},
                                              {"UPDATE \"messages\"", 3}}));
}

// With the clock frozen, every row shares one created_time, yet the newest answer a3 is still
// chosen as the start and no warning is logged.
TEST_F(ChatHistoryManagerTest, RowsStoredAtTheSameInstantKeepTheLatestAnswerLast) {
  // A clock that does not move between the rows: ties on created_time.
  for (const char* n : {"1", "2", "3"})
    exchange(n, n[0] == '1' ? std::nullopt : std::optional<std::string>(std::string("a") + char(n[0] - 1)));
  EXPECT_EQ(retrieve(), (std::vector<std::string>{"u1", "a1", "u2", "a2", "u3", "a3"}));
  EXPECT_TRUE(logs_.messages("WARNING").empty());
}

TEST_F(ChatHistoryManagerTest, DeactivatedAndForeignMessagesEndTheWalk) {
  exchange("1");
  exchange("2", "a1");
  exchange("3", "a2");
  run(manager_->update("c1", "a1", {.is_active = false}));
  // Deactivated a1 is left out and ends the walk; its parent u1 is not reached either.
  EXPECT_EQ(retrieve(), (std::vector<std::string>{"u2", "a2", "u3", "a3"}));
  // Starting at the inactive a1 gives nothing.
  EXPECT_TRUE(retrieve({.last_message_id = "a1"}).empty());
  // A parent in another organization is not read either.
  run(sqlite_->update(schema::MessageModel, {.conditions = {{"id", "a2"}}}, {{"organization_id", "o2"}}));
  // From a3 the walk reaches u3, whose parent a2 is now outside o1, so it stops there.
  EXPECT_EQ(retrieve(), (std::vector<std::string>{"u3", "a3"}));
}

TEST_F(ChatHistoryManagerTest, ParentLinksThatFormACycleNeverRepeatMessages) {
  exchange("1");
  exchange("2", "a1");
  // u1 now points at a2, closing a loop; the walk stops at the first message it has already taken.
  run(sqlite_->update(schema::MessageModel, {.conditions = {{"id", "u1"}}}, {{"parent_id", "a2"}}));
  EXPECT_EQ(retrieve({.pair_limit = 10}), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  // A message that is its own parent is returned once.
  run(sqlite_->update(schema::MessageModel, {.conditions = {{"id", "u2"}}}, {{"parent_id", "u2"}}));
  EXPECT_EQ(retrieve({.pair_limit = 10}), (std::vector<std::string>{"u2", "a2"}));
}

TEST_F(ChatHistoryManagerTest, UnreadableMetadataBecomesAnEmptyMapWithAWarning) {
  // Rows written directly, with stored metadata that is unreadable, null and a JSON array.
  run(sqlite_->create({
      ds::Row(schema::MessageModel, {{"id", "u1"},
                                     {"conversation_id", "c1"},
                                     {"organization_id", "o1"},
                                     {"role", "user"},
                                     {"content", "q"},
                                     {"created_time", kEpoch},
                                     {"metadata_", "{not json"}}),
      ds::Row(schema::MessageModel, {{"id", "a1"},
                                     {"conversation_id", "c1"},
                                     {"organization_id", "o1"},
                                     {"role", "assistant"},
                                     {"content", "r"},
                                     {"parent_id", "u1"},
                                     {"created_time", kEpoch + std::chrono::seconds(1)},
                                     {"metadata_", nullptr}}),
      ds::Row(schema::MessageModel, {{"id", "u2"},
                                     {"conversation_id", "c1"},
                                     {"organization_id", "o1"},
                                     {"role", "user"},
                                     {"content", "q2"},
                                     {"parent_id", "a1"},
                                     {"created_time", kEpoch + std::chrono::seconds(2)},
                                     {"metadata_", "[1, 2]"}}),
  }));
  // The access helper calls the manager's retrieve with pair_limit 5 and no start id.
  auto messages = run(zelk_memory::chat_history_manager::detail::ChatHistoryManagerAccess::retrieve(*manager_, "c1", "o1", 5, std::nullopt));
  ASSERT_EQ(messages.size(), 3u);
  // Unreadable text and null both become an empty object; valid JSON that is an array is kept as
  // it is.
  EXPECT_EQ(messages[0].metadata, Json::object());
  EXPECT_EQ(messages[1].metadata, Json::object());
  EXPECT_EQ(messages[2].metadata, Json::array({1, 2}));
  // Warnings follow the walk from the newest message back, so a1 comes before u1, and null is
  // shown as None.
  EXPECT_EQ(logs_.messages("WARNING"),
            (std::vector<std::string>{
                "Failed to parse metadata for message a1. Using empty dict. Invalid metadata: None",
                "Failed to parse metadata for message u1. Using empty dict. Invalid metadata: {not json"}));

  // Nesting past the JSON reader's limit is unreadable too, never read recursively.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A 100000-deep array string goes past the JSON reader's nesting limit. It is handled like
  // unreadable text, with the whole text in the warning.
  run(sqlite_->create({ds::Row(schema::MessageModel, {{"id", "a2"},
                                                     {"conversation_id", "c1"},
                                                     {"organization_id", "o1"},
                                                     {"role", "assistant"},
                                                     {"parent_id", "u2"},
                                                     {"created_time", kEpoch + std::chrono::seconds(3)},
                                                     {"metadata_", deep}})}));
  logs_.clear();
  messages = run(zelk_memory::chat_history_manager::detail::ChatHistoryManagerAccess::retrieve(*manager_, "c1", "o1", 5, std::nullopt));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[3].metadata, Json::object());
  EXPECT_EQ(logs_.messages("WARNING").at(0),
            "Failed to parse metadata for message a2. Using empty dict. Invalid metadata: " + deep);
}

TEST_F(ChatHistoryManagerTest, AStoredRoleThatIsNoMessageRoleRaises) {
  run(sqlite_->create(
      {ds::Row(schema::MessageModel,
               {{"id", "t1"}, {"conversation_id", "c1"}, {"organization_id", "o1"}, {"role", "tool"}})}));
  // A role other than user or assistant raises ValueError when read back.
  EXPECT_THROW(retrieve(), zelk::ValueError);
}

// These branches cannot be split into user-assistant pairs. The default manager warns and returns
// the original branch; the strict one returns the pairs it could form, or nothing.
TEST_F(ChatHistoryManagerTest, BranchesThatDoNotPairFallBackByTheSetting) {
  ChatHistoryManager strict(store_, {.fallback_to_original_history = false});
  exchange("1");
  exchange("2", "a1");
  const std::string original = "No relevant message pairs found in history. Returning original history.";
  const std::string empty = "No relevant message pairs found in history. Returning empty history.";
  struct Case {
    std::string last;
    std::int64_t pair_limit;
    std::vector<std::string> result, warnings, strict_result;
  };
  // u1 alone has no pair. From u2 the branch u1, a1, u2 loses its trailing user message. With
  // limit 1 from u2, the walk gives a1, u2, an assistant-user pair that is skipped, leaving
  // nothing.
  const std::vector<Case> cases = {
      {"u1", 5, {"u1"}, {"History contains fewer than 2 messages. Cannot create pairs.", original}, {}},
      {"u2",
       5,
       {"u1", "a1"},
       {"History contains an odd number of messages. Skipping the last message: "
        "Message(role='user', contents=['u2'])."},
       {"u1", "a1"}},
      {"u2",
       1,
       {"a1", "u2"},
       {"Expected user-assistant pair but found assistant-user. Skipping.", original},
       {}},
  };
  for (const auto& c : cases) {
    logs_.clear();
    EXPECT_EQ(retrieve({.pair_limit = c.pair_limit, .last_message_id = c.last}), c.result) << c.last;
    EXPECT_EQ(logs_.messages("WARNING"), c.warnings) << c.last;
    logs_.clear();
    EXPECT_EQ(retrieve({.pair_limit = c.pair_limit, .last_message_id = c.last}, &strict), c.strict_result);
    // The strict manager's last warning is the empty-history one exactly when it returns nothing.
    EXPECT_EQ(logs_.messages("WARNING").back() == empty, c.strict_result.empty()) << c.last;
  }
}

// Answers the pairs chosen by `pick`, recording what it was given.
class ScriptedProcessor : public BaseChatHistoryProcessor {
 public:
  using Pick = std::function<std::vector<MessagePair>(std::vector<MessagePair>)>;
  explicit ScriptedProcessor(Pick pick) : pick_(std::move(pick)) {}
  zelk::aio::Task<std::vector<MessagePair>> process(std::vector<MessagePair> message_pairs,
                                                    std::optional<std::string> user_message) override {
    // Records each call's pair count and user message before picking.
    calls.emplace_back(message_pairs.size(), user_message);
    co_return pick_(std::move(message_pairs));
  }
  std::vector<std::pair<std::size_t, std::optional<std::string>>> calls;

 private:
  Pick pick_;
};

TEST_F(ChatHistoryManagerTest, TheProcessorChoosesThePairsAndTheirOrder) {
  auto reverse = std::make_shared<ScriptedProcessor>([](std::vector<MessagePair> pairs) {
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
  });
  ChatHistoryManager with_processor(store_, {.processor = reverse});
  exchange("1");
  exchange("2", "a1");
  // Only the user id is fixed. Starting at u3 leaves it as an unpaired last message, so the
  // processor gets two pairs.
  run(manager_->store("c1", "o1", "u3", "a3", {.user_message_id = "u3", .parent_id = "a2"}));
  EXPECT_EQ(retrieve({.user_message = "new question", .last_message_id = "u3"}, &with_processor),
            (std::vector<std::string>{"u2", "a2", "u1", "a1"}));
  ASSERT_EQ(reverse->calls.size(), 1u);
  EXPECT_EQ(reverse->calls[0], std::make_pair(std::size_t{2}, std::optional<std::string>("new question")));

  // Nothing kept: the whole branch, the unpaired last message included, or nothing.
  auto none = std::make_shared<ScriptedProcessor>([](auto) { return std::vector<MessagePair>{}; });
  ChatHistoryManager fallback(store_, {.processor = none});
  ChatHistoryManager strict(store_, {.processor = none, .fallback_to_original_history = false});
  // With fallback, the whole branch comes back, including the unpaired u3.
  EXPECT_EQ(retrieve({.last_message_id = "u3"}, &fallback),
            (std::vector<std::string>{"u1", "a1", "u2", "a2", "u3"}));
  EXPECT_TRUE(retrieve({.last_message_id = "u3"}, &strict).empty());
  // The processor is asked even when there is no pair.
  EXPECT_EQ(retrieve({.last_message_id = "u1"}, &fallback), std::vector<std::string>{"u1"});
  // The processor is asked even from u1 alone, with zero pairs.
  EXPECT_EQ(none->calls.back().first, 0u);
}

// ---- update ----

TEST_F(ChatHistoryManagerTest, UpdateWritesOnlyTheGivenValues) {
  exchange("1");
  // Advancing the clock lets the touch below be told apart from the stored time.
  clock_->advance(std::chrono::minutes(1));
  // An empty feedback and an empty metadata object are written as given, not treated as absent.
  run(manager_->update("c1", "a1", {.is_active = false, .feedback = "", .metadata = Json::object()}));
  auto row = message_row("a1");
  EXPECT_EQ(at(row, "is_active"), ds::SqlValue(false));
  EXPECT_EQ(at(row, "feedback"), ds::SqlValue(""));
  EXPECT_EQ(at(row, "metadata_"), ds::SqlValue("{}"));
  EXPECT_EQ(at(row, "content"), ds::SqlValue("a1"));
  EXPECT_EQ(at(row, "source"), ds::SqlValue(nullptr));
  // The conversation is touched with the advanced current time.
  EXPECT_EQ(conversation_updated_time(), DateTime::now_utc());
  run(manager_->update("c1", "a1",
                      {.content = "edited", .source = "it's", .metadata = Json{{"k", "\u00e9"}}}));
  row = message_row("a1");
  EXPECT_EQ(at(row, "content"), ds::SqlValue("edited"));
  EXPECT_EQ(at(row, "source"), ds::SqlValue("it's"));
  // Non-ASCII metadata is escaped, while the apostrophe in source is stored as is.
  EXPECT_EQ(at(row, "metadata_"), ds::SqlValue("{\"k\": \"\\u00e9\"}"));
  EXPECT_EQ(at(row, "is_active"), ds::SqlValue(false));
}

TEST_F(ChatHistoryManagerTest, UpdateWithNothingToDoOrNoMatchWarnsAndTouchesNothing) {
  exchange("1");
  run(sqlite_->create(
      {ds::Row(schema::MessageModel, {{"id", "x1"}, {"conversation_id", "c2"}, {"content", "theirs"}})}));
  store_->updates = 0;
  clock_->advance(std::chrono::minutes(1));
  // With no values, it warns and makes no store update.
  run(manager_->update("c1", "a1"));
  EXPECT_EQ(store_->updates, 0);
  // An unknown id and another conversation's message each run one update that matches nothing,
  // warn, and leave c1's time as it was.
  run(manager_->update("c1", "missing", {.content = "x"}));
  run(manager_->update("c1", "x1", {.content = "overwritten"}));  // another conversation's message
  EXPECT_EQ(store_->updates, 2);
  EXPECT_EQ(at(message_row("x1"), "content"), ds::SqlValue("theirs"));
  EXPECT_EQ(conversation_updated_time(), DateTime(2025, 6, 1, 10, 0, 0, 0, zelk::py::UTC));
  EXPECT_EQ(logs_.messages("WARNING"),
            (std::vector<std::string>{"No update values provided for message a1. No update performed.",
                                      "No message found with ID missing. No update performed.",
                                      "No message found with ID x1. No update performed."}));
  // A conversation without a row: the touch changes nothing and says nothing.
  logs_.clear();
  // Touching a conversation with no row updates nothing and logs nothing.
  run(zelk_memory::chat_history_manager::detail::ChatHistoryManagerAccess::update_conversation_updated_time(*manager_, "no-such-conversation"));
  EXPECT_TRUE(logs_.messages().empty());
}

// ---- unsafe input and real files ----

TEST_F(ChatHistoryManagerTest, HostileTextIsStoredLiterallyAndUnknownOrderColumnsAreRefused) {
  const std::string conversation = "c1' OR '1'='1";
  // Quotes, SQL text and format signs in ids and messages are stored and matched as plain text.
  run(manager_->store(conversation, "o1", "'; DROP TABLE messages; --", "\"%s\" \\",
                     {.user_message_id = "q'1"}));
  auto messages = run(manager_->retrieve(conversation, "o1"));
  EXPECT_EQ(texts(messages), (std::vector<std::string>{"'; DROP TABLE messages; --", "\"%s\" \\"}));
  // The quoted conversation id is kept distinct from c1.
  EXPECT_TRUE(run(manager_->retrieve("c1", "o1")).empty());
  ChatHistoryManager hostile_order(store_, {.order_by = "created_time; DROP TABLE messages"});
  // An order_by that is not a known column raises ValueError, and both rows survive.
  EXPECT_THROW(run(hostile_order.retrieve(conversation, "o1")), zelk::ValueError);
  EXPECT_EQ(rows_of(schema::MessageModel).size(), 2u);
}

TEST_F(ChatHistoryManagerTest, HistoryOutlivesTheStoreOnAFileAndWorksInMemory) {
  exchange("1");
  auto reopened = std::make_shared<ds::SQLiteDataStore>(db_path());
  ChatHistoryManager later(reopened);
  // A second store opened on the same file reads the history already written.
  EXPECT_EQ(retrieve({}, &later), (std::vector<std::string>{"u1", "a1"}));

  auto memory = std::make_shared<ds::SQLiteDataStore>(":memory:");
  // An in-memory database starts empty, so its tables must be created first.
  memory->create_all({&schema::MessageModel, &schema::ConversationModel});
  ChatHistoryManager in_memory(memory);
  exchange("1", std::nullopt, &in_memory);
  exchange("2", "a1", &in_memory);
  EXPECT_EQ(retrieve({}, &in_memory), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  // A null store is refused at construction.
  EXPECT_THROW(ChatHistoryManager(nullptr), zelk::ValueError);
}

}  // namespace
}  // namespace chat_history_test
