// Search, with and without the important memories merged in front.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;

// Builds a search row whose content is "memory " followed by the id, and adds the given score.
Json scored(const std::string& id, double score, Json metadata = Json::object()) {
  Json r = row(id, "memory " + id, std::move(metadata));
  r["score"] = score;
  return r;
}

// An empty query, a query made only of whitespace (including a tab and U+3000), or no usable
// identifier (an empty agent_id counts as none) each return empty. None of them builds the engine
// client or logs anything.
TEST(Mem0SearchTest, UnusableInputAnswersEmptyWithoutBuildingOrLogging) {
  struct Case {
    std::string query;
    std::optional<std::string> user_id, agent_id;
  };
  for (const auto& c : std::vector<Case>{{"", "u1", std::nullopt},
                                         {" \t\u3000", "u1", std::nullopt},
                                         {"tea", std::nullopt, ""}}) {
    auto engine = std::make_shared<ScriptedRoad>();
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.search(c.query, {.user_id = c.user_id, .agent_id = c.agent_id})).empty());
    EXPECT_EQ(client.init_calls, 0);
    EXPECT_TRUE(cap.records().empty());
  }
}

TEST(Mem0SearchTest, EngineSearchGetsTheFullRequestRecord) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  LogCapture cap;
  // The scope set is empty, so the USER scope is used, as the expected filters and the log both
  // show. The query is sent untrimmed. The engine request carries rerank false while the log
  // reports rerank=True.
  run(client.search(" tea ", {.agent_id = "a1", .scopes = ScopeSet{}, .threshold = std::nullopt,
                               .top_k = std::nullopt, .rerank = true}));
  auto call = engine->calls_of("search").at(0);
  auto filters = client.filter_builder.build_search_filters(std::nullopt, "a1", USER_ONLY);
  EXPECT_EQ(call.dump(), R"({"query":" tea ","version":"v2","top_k":null,"threshold":null,"filters":)" +
                             filters->dump() + R"(,"rerank":false})");
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[search] Starting with: query= tea , user_id=None, agent_id=a1, scopes={'USER'}, "
                           "threshold=None, top_k=None, include_important=False, rerank=True"));
  EXPECT_TRUE(cap.contains("INFO", "[search] Completed successfully"));

  // When threshold and top_k are left out, 0.3 and 10 are sent; when they are set to nullopt
  // explicitly above, null is sent.
  run(client.search("tea", {.user_id = "u1"}));
  EXPECT_EQ(engine->calls_of("search").at(1)["threshold"], 0.3);
  EXPECT_EQ(engine->calls_of("search").at(1)["top_k"], 10);
}

TEST(Mem0SearchTest, AnswersWithoutRowsGiveAnEmptyListAndTheSuccessLine) {
  // Null, an empty map, "results" that is empty, null or an empty string, a bare empty list, and
  // rows under "data" all give no chunks. The search still logs success for each.
  for (const Json& answer : {Json(nullptr), Json::object(), Json{{"results", Json::array()}},
                             Json{{"results", nullptr}}, Json::array(), Json{{"results", ""}},
                             Json{{"data", Json::array({scored("m1", 0.9)})}}}) {
    SCOPED_TRACE(answer.dump());
    auto engine = std::make_shared<ScriptedRoad>();
    engine->answer("search", answer);
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.search("tea", {.user_id = "u1"})).empty());
    EXPECT_TRUE(cap.contains("INFO", "[search] Completed successfully"));
  }
}

// A number or boolean holds no rows to walk: the search fails instead of reporting success.
TEST(Mem0SearchTest, AnswersWithNoRowsToWalkFailTheSearch) {
  struct Case {
    Json answer;
    std::string line;
  };
  // A top-level number, or a boolean under "results", fails the search with a Python-style "not
  // iterable" message.
  for (const auto& c : std::vector<Case>{{Json(5), "[search] Failed: 'int' object is not iterable"},
                                         {Json{{"results", true}}, "[search] Failed: 'bool' object is not iterable"}}) {
    SCOPED_TRACE(c.answer.dump());
    auto engine = std::make_shared<ScriptedRoad>();
    engine->answer("search", c.answer);
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.search("tea", {.user_id = "u1"})).empty());
    EXPECT_TRUE(cap.contains("WARNING", c.line));
    EXPECT_FALSE(cap.contains("INFO", "[search] Completed successfully"));
  }
}

TEST(Mem0SearchTest, RowsAreDedupedAndOrderedByScoreSkippingUnreadableRows) {
  auto engine = std::make_shared<ScriptedRoad>();
  // The repeated m1 keeps its higher score, 0.7. The row whose memory is a number is skipped. The
  // rest are ordered by score, highest first.
  engine->answer("search", Json{{"results", Json::array({scored("m1", 0.4), scored("m2", 0.9),
                                                          Json{{"id", "bad"}, {"memory", 5}},
                                                          scored("m1", 0.7)})}});
  TestClient client(engine);
  auto chunks = run(client.search("tea", {.user_id = "u1"}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(chunks[1].score, 0.7);

  // A bare list of rows is read too.
  engine->answer("search", Json::array({scored("m3", 0.5)}));
  EXPECT_EQ(ids_of(run(client.search("tea", {.user_id = "u1"}))), (std::vector<std::string>{"m3"}));
}

// Important rows come first, newest mark_important_at first, so i1 (May) comes before both
// (January). The string "TRUE" counts as important. The other hits then follow by created_at,
// newest first, not by score. "both" appears only once.
TEST(Mem0SearchTest, ImportantMemoriesComeFirstAndOnce) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->answer("search", Json{{"results", Json::array({
                                               scored("q1", 0.9, {{"created_at", "2024-01-01T00:00:00+00:00"}}),
                                               scored("both", 0.5, {{"is_important", true}, {"mark_important_at", "2024-01-01T00:00:00+00:00"}}),
                                               scored("q2", 0.8, {{"created_at", "2024-06-01T00:00:00+00:00"}}),
                                           })}});
  engine->answer("get_all",
                 Json{{"results", Json::array({
                                      row("both", "memory both", {{"is_important", true}, {"mark_important_at", "2024-01-01T00:00:00+00:00"}}),
                                      row("i1", "memory i1", {{"is_important", "TRUE"}, {"mark_important_at", "2024-05-01T00:00:00+00:00"}}),
                                  })}});
  TestClient client(engine);
  auto chunks = run(client.search(
      "tea", {.user_id = "u1", .metadata = Json{{"is_important", false}}, .include_important = true}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"i1", "both", "q2", "q1"}));
  EXPECT_EQ(chunks[1].score, 0.5);  // the query hit is the copy kept

  // The important fetch asks for page 1 of the important page size and forces is_important true
  // into its filters, although the caller passed false. The query search keeps the caller's false.
  auto important = engine->calls_of("get_all").at(0);
  EXPECT_EQ(important["page"], 1);
  EXPECT_EQ(important["page_size"], TestClient::DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE);
  EXPECT_EQ(important["version"], "v2");
  EXPECT_NE(important["filters"].dump().find(R"({"metadata":{"is_important":true}})"), std::string::npos);
  EXPECT_NE(engine->calls_of("search").at(0)["filters"].dump().find(R"({"metadata":{"is_important":false}})"),
            std::string::npos);
}

TEST(Mem0SearchTest, AFailingPartFailsTheWholeSearch) {
  auto engine = std::make_shared<ScriptedRoad>();
  // The search itself succeeds, but the failing get_all still empties the whole result and logs
  // the error text as the failure reason.
  engine->answer("search", Json{{"results", Json::array({scored("q1", 0.9)})}})
      .fail("get_all", zelk::RuntimeError("list broke"));
  TestClient client(engine);
  LogCapture cap;
  EXPECT_TRUE(run(client.search("tea", {.user_id = "u1", .include_important = true})).empty());
  EXPECT_TRUE(cap.contains("WARNING", "[search] Failed: list broke"));
  EXPECT_FALSE(cap.contains("INFO", "[search] Completed successfully"));
}

TEST(Mem0SearchTest, InvalidTimeWindowLogsEachPartAndCallsNoEngine) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  LogCapture cap;
  // The bad start_time fails validation of both the query filters and the important filters, one
  // error line each. No engine is called, and success is still logged.
  auto chunks = run(client.search("tea", {.user_id = "u1",
                                          .metadata = Json{{"start_time", "not a time"}},
                                          .include_important = true}));
  EXPECT_TRUE(chunks.empty());
  auto errors = cap.messages("ERROR");
  ASSERT_EQ(errors.size(), 2u);
  int query_lines = 0, important_lines = 0;
  for (const auto& e : errors) {
    query_lines += e.rfind("Filter validation failed: ", 0) == 0;
    important_lines += e.rfind("Filter validation failed for important memories: ", 0) == 0;
  }
  EXPECT_EQ(query_lines, 1);
  EXPECT_EQ(important_lines, 1);
  EXPECT_EQ(engine->calls().size(), 0u);
  EXPECT_TRUE(cap.contains("INFO", "[search] Completed successfully"));
}

}  // namespace
}  // namespace mem0_base_test
