// Delete by identifier or scope (delete-all or resolve-and-batch), and delete by query.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;
using zelk_memory::clients::DeleteOptions;

// Metadata that each chunk carries when the batch delete removes a scanned memory; the chunk's
// content comes from the scan row.
const std::string DELETED_METADATA = R"({"message":"Memory deleted successfully","event":"DELETE"})";

// A client over an engine whose scope holds M1, M2 and M3, built when `built`.
struct Scope {
  std::shared_ptr<ScriptedRoad> engine;
  std::unique_ptr<TestClient> client;

  // offers_delete_all is handed to the ScriptedRoad, and built runs one list_memories so the
  // client exists before the test starts. The table below shows a fresh client taking the
  // resolve-and-batch road even when delete-all is offered.
  explicit Scope(bool offers_delete_all = false, bool built = false)
      : engine(std::make_shared<ScriptedRoad>(offers_delete_all)),
        client(std::make_unique<TestClient>(engine)) {
    // Every scan pages over the same three rows, so explicit identifiers are matched against M1,
    // M2 and M3.
    engine->on("get_all", ScriptedRoad::paged({row("M1", "one"), row("M2", "two"), row("M3", "three")}));
    if (built) {
      // The warm-up adds its own get_all call to the engine's record, and tests that list
      // operations skip it.
      run(client->list_memories({.user_id = "warm-up"}));
    }
  }
  std::size_t scans() const { return engine->count("get_all"); }
};

TEST(Mem0DeleteTest, WithoutIdentifiersNothingHappens) {
  for (std::optional<std::vector<std::string>> ids : {std::optional<std::vector<std::string>>{},
                                                      std::optional<std::vector<std::string>>{{"M1"}}}) {
    Scope scope(true);
    LogCapture cap;
    // An empty user_id with no agent_id counts as no identifier, with or without memory_ids, so
    // nothing is built, logged or returned.
    EXPECT_TRUE(run(scope.client->delete_({.memory_ids = ids, .user_id = "", .agent_id = std::nullopt})).empty());
    EXPECT_TRUE(cap.records().empty());
    EXPECT_EQ(scope.client->init_calls, 0);
  }
}

TEST(Mem0DeleteTest, ExplicitIdentifiersAreMatchedAgainstTheScan) {
  Scope scope;
  LogCapture cap;
  // M9 is not in the scan, so only M2 is batched and returned, with its content "two" taken from
  // the scan row.
  auto chunks = run(scope.client->delete_({.memory_ids = std::vector<std::string>{"M2", "M9"}, .user_id = "U"}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].id, "M2");
  EXPECT_EQ(chunks[0].content, "two");
  EXPECT_EQ(chunks[0].metadata.dump(), DELETED_METADATA);
  EXPECT_EQ(scope.engine->calls_of("batch_delete").at(0).dump(), R"([{"memory_id":"M2"}])");
  // The start line shows the default delete scopes as both, a missing agent as None, and the
  // requested ids in list notation, unknown ones included.
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[delete] Starting with: user_id=U, agent_id=None, scopes={'USER', 'ASSISTANT'}, "
                           "memory_ids=['M2', 'M9']"));
  EXPECT_TRUE(cap.contains("INFO", "[delete] Completed successfully"));
}

TEST(Mem0DeleteTest, NothingToDeleteMeansNoEngineDelete) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> ids;
    std::size_t scans;
  };
  // An empty list names nothing: it never widens to the whole scope.
  for (const auto& c : std::vector<Case>{{"unknown identifiers", std::vector<std::string>{"M9"}, 1},
                                         {"empty identifier list", std::vector<std::string>{}, 0}}) {
    SCOPED_TRACE(c.name);
    Scope scope;
    LogCapture cap;
    // An unknown id still costs one scan and finds nothing, while an empty list returns before any
    // scan. Neither case reaches batch_delete or the completion line.
    EXPECT_TRUE(run(scope.client->delete_({.memory_ids = c.ids, .user_id = "U", .agent_id = "A"})).empty());
    EXPECT_EQ(scope.scans(), c.scans);
    EXPECT_EQ(scope.engine->count("batch_delete"), 0u);
    EXPECT_FALSE(cap.contains("INFO", "[delete] Completed successfully"));
  }
}

TEST(Mem0DeleteTest, TheRoadDependsOnTheArgumentsAndOnTheBuiltEngineClient) {
  struct Case {
    std::string name;
    bool built;
    DeleteOptions options;
    std::vector<std::string> operations;  // engine calls of the delete
    std::vector<std::pair<Json, Json>> pairs;  // delete_all (user_id, agent_id)
  };
  // In this table, a built client given identifiers but no scopes, metadata or memory_ids calls
  // delete_all once per distinct pair: (U, A) then (A, U), with agent_id null when only a user is
  // given. Giving any of the three, even an empty set or object, sends it through the scan and
  // batch delete.
  const std::vector<Case> cases{
      {"fresh client resolves and batches", false, {.user_id = "U", .agent_id = "A"},
       {"get_all", "batch_delete"}, {}},
      {"built client deletes both pairs", true, {.user_id = "U", .agent_id = "A"},
       {"delete_all", "delete_all"}, {{"U", "A"}, {"A", "U"}}},
      {"same identifiers once", true, {.user_id = "U", .agent_id = "U"}, {"delete_all"}, {{"U", "U"}}},
      {"user only", true, {.user_id = "U"}, {"delete_all"}, {{"U", nullptr}}},
      {"scopes given", true, {.user_id = "U", .scopes = ScopeSet{}}, {"get_all", "batch_delete"}, {}},
      {"metadata given", true, {.user_id = "U", .metadata = Json::object()}, {"get_all", "batch_delete"}, {}},
      {"identifiers given", true, {.memory_ids = std::vector<std::string>{"M1"}, .user_id = "U"},
       {"get_all", "batch_delete"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope scope(true, c.built);
    // The warm-up's calls are already recorded, so this delete's operations are read from this
    // index on.
    const auto before = scope.engine->calls().size();
    scope.engine->on("delete_all", [](const Json&) { return Json{{"event_id", "ev"}, {"message", "queued"}}; });
    auto chunks = run(scope.client->delete_(c.options));
    std::vector<std::string> operations;
    for (auto i = before; i < scope.engine->calls().size(); ++i) operations.push_back(scope.engine->calls()[i].operation);
    EXPECT_EQ(operations, c.operations);
    auto calls = scope.engine->calls_of("delete_all");
    ASSERT_EQ(calls.size(), c.pairs.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["user_id"], c.pairs[i].first);
      EXPECT_EQ(calls[i]["agent_id"], c.pairs[i].second);
    }
    if (!c.pairs.empty()) {
      // Each delete_all reply becomes one acknowledgement chunk whose id is the reply's event_id
      // and whose event is DELETE.
      ASSERT_EQ(chunks.size(), c.pairs.size());
      EXPECT_EQ(chunks[0].id, "ev");
      EXPECT_EQ(chunks[0].metadata["event"], "DELETE");
    }
  }
}

TEST(Mem0DeleteTest, DeleteAllAnswersBecomeAcknowledgementsOrErrorRecords) {
  Scope scope(true, true);
  // The second pair's null reply adds no chunk, so only ev1 comes back and the run still
  // completes.
  scope.engine->answer("delete_all", Json{{"event_id", "ev1"}}).answer("delete_all", nullptr);
  LogCapture cap;
  auto chunks = run(scope.client->delete_({.user_id = "U", .agent_id = "A"}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].id, "ev1");
  EXPECT_TRUE(cap.contains("INFO", "[delete] Completed successfully"));

  // A reply that is not a map is not dropped; it becomes a chunk marked with an ERROR event.
  scope.engine->answer("delete_all", Json("not a map"));
  chunks = run(scope.client->delete_({.user_id = "U"}));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].metadata["event"], "ERROR");

  // A handled failure on the second pair drops what the first gave.
  scope.engine->answer("delete_all", Json{{"event_id", "ev2"}}).fail("delete_all", zelk::RuntimeError("busy"));
  EXPECT_TRUE(run(scope.client->delete_({.user_id = "U", .agent_id = "A"})).empty());
  EXPECT_TRUE(cap.contains("WARNING", "[delete] Failed: busy"));
}

TEST(Mem0DeleteTest, MemoriesTheEngineReportsAsNotDeletedAreLeftOut) {
  Scope scope;
  // Worked example: three memories are sent and M2 comes back with an error, so the chunks are M1
  // and M3 and the warning reads 1 of 3.
  scope.engine->answer("batch_delete", Json{{"deleted", 2},
                                            {"ids", {"M1", "M2", "M3"}},
                                            {"errors", Json::array({Json{{"id", "M2"}, {"error", "404"}}})}});
  LogCapture cap;
  auto chunks = run(scope.client->delete_({.user_id = "U", .agent_id = "A", .scopes = USER_ONLY}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"M1", "M3"}));
  EXPECT_TRUE(cap.contains("WARNING", "[delete] Engine failed to delete 1 of 3 memories"));
  EXPECT_TRUE(cap.contains("INFO", "[delete] Completed successfully"));

  // An answer without errors is not read.
  scope.engine->answer("batch_delete", Json("whatever"));
  // All three scanned memories come back as deleted.
  EXPECT_EQ(run(scope.client->delete_({.user_id = "U", .scopes = USER_ONLY})).size(), 3u);
}

TEST(Mem0DeleteTest, ARecordThatCannotBeAnsweredDeletesNothing) {
  {
    const Json bad{{"id", "M4"}, {"metadata", Json::object()}};  // no memory text
    auto engine = std::make_shared<ScriptedRoad>();
    // One row without memory text fails the whole delete with a single warning before any batch
    // delete, so not even M1 is deleted.
    engine->on("get_all", ScriptedRoad::paged({row("M1", "one"), bad}));
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.delete_({.user_id = "U"})).empty());
    EXPECT_EQ(engine->count("batch_delete"), 0u);
    EXPECT_EQ(cap.messages("WARNING").size(), 1u);
  }
}

TEST(Mem0DeleteByQueryTest, DeletesWhatTheSearchFindsInBothScopes) {
  Scope scope;
  // The search finds M3 and M9, but only M3 is among the scope's rows, so only M3 is batched.
  scope.engine->answer("search", Json{{"results", Json::array({row("M3", "three"), row("M9", "elsewhere")})}});
  LogCapture cap;
  auto chunks = run(scope.client->delete_by_user_query("tea", {.user_id = "U", .agent_id = "A"}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"M3"}));
  auto search = scope.engine->calls_of("search").at(0);
  // Without explicit values, the search uses threshold 0.3 and top_k 10, with filters equal to
  // what the filter builder gives for U and A over both scopes.
  EXPECT_EQ(search["threshold"], 0.3);
  EXPECT_EQ(search["top_k"], 10);
  EXPECT_EQ(search["filters"], *scope.client->filter_builder.build_search_filters("U", "A", BOTH));
  EXPECT_EQ(scope.engine->calls_of("batch_delete").at(0).dump(), R"([{"memory_id":"M3"}])");
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[delete_by_user_query] Starting with: query=tea, user_id=U, agent_id=A, "
                           "scopes={'USER', 'ASSISTANT'}, threshold=0.3, top_k=10"));
  EXPECT_TRUE(cap.contains("INFO", "[delete_by_user_query] Completed successfully"));
}

TEST(Mem0DeleteByQueryTest, NothingFoundOrNothingAskedDeletesNothing) {
  struct Case {
    std::string query;
    std::optional<std::string> user_id;
    std::size_t searches;
  };
  // A blank query and a missing user with no agent both stop before any search. A real query whose
  // search finds nothing stops after one search and never scans.
  for (const auto& c : std::vector<Case>{{"  ", "U", 0}, {"tea", std::nullopt, 0}, {"tea", "U", 1}}) {
    SCOPED_TRACE(c.query);
    Scope scope;
    LogCapture cap;
    EXPECT_TRUE(run(scope.client->delete_by_user_query(c.query, {.user_id = c.user_id})).empty());
    EXPECT_EQ(scope.engine->count("search"), c.searches);
    EXPECT_EQ(scope.engine->count("get_all"), 0u);
    EXPECT_FALSE(cap.contains("INFO", "[delete_by_user_query] Completed successfully"));
  }
}

}  // namespace
}  // namespace mem0_base_test
