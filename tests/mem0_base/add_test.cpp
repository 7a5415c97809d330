// Add: one engine add per scope with its direction, identifiers, importance and app_id.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;
using zelk_inference::Message;

const std::vector<Message> TURNS{Message::user("  I like green tea  "), Message::assistant("Noted.")};

// Builds an engine add reply in the results-list shape with one ADD event, so each scope that
// receives it adds exactly one chunk.
Json add_answer(const std::string& id, const std::string& memory) {
  return Json{{"results", Json::array({Json{{"id", id}, {"memory", memory}, {"event", "ADD"}}})}};
}

TEST(Mem0AddTest, MissingIdentifierAnswersEmptyWithoutBuildingOrLogging) {
  // Each pair leaves one identifier empty. Add needs both, so with either missing it answers empty
  // before the client is built, logs nothing and calls no engine method.
  for (auto [user, agent] : std::vector<std::pair<std::string, std::string>>{{"u1", ""}, {"", "a1"}}) {
    auto engine = std::make_shared<ScriptedRoad>();
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.add(user, agent, {.messages = TURNS})).empty());
    EXPECT_EQ(client.init_calls, 0);
    EXPECT_TRUE(cap.records().empty());
    EXPECT_TRUE(engine->calls().empty());
  }
}

TEST(Mem0AddTest, EveryScopeGetsItsOwnDirectionAndIdentifiers) {
  struct Case {
    std::string name;
    std::optional<ScopeSet> scopes;
    // per engine add, in order: expected "user_id", "agent_id" (empty: not sent), source, target
    std::vector<std::array<std::string, 4>> adds;
  };
  // Worked example for both scopes: the USER add sends user_id=u1, agent_id=a1, source u1, target
  // a1. The ASSISTANT add then swaps them to user_id=a1, agent_id=u1, source a1, target u1. A
  // single scope sends only its own identifier, and an unset or empty scope set falls back to
  // USER.
  const std::vector<Case> cases{
      {"default scope", std::nullopt, {{"u1", "", "u1", "a1"}}},
      {"empty set is the default", ScopeSet{}, {{"u1", "", "u1", "a1"}}},
      {"assistant alone", ASSISTANT_ONLY, {{"", "a1", "a1", "u1"}}},
      {"both scopes swap identifiers", BOTH, {{"u1", "a1", "u1", "a1"}, {"a1", "u1", "a1", "u1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedRoad>();
    engine->on("add", [](const Json&) { return add_answer("m1", "likes green tea"); });
    TestClient client(engine);
    auto chunks = run(client.add("u1", "a1", {.messages = TURNS, .scopes = c.scopes}));
    EXPECT_EQ(chunks.size(), c.adds.size());  // no dedupe across scopes
    auto calls = engine->calls_of("add");
    ASSERT_EQ(calls.size(), c.adds.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      const auto& [user_id, agent_id, source, target] = c.adds[i];
      // An empty expected identifier means the key is absent from the call, not sent as an empty
      // string.
      EXPECT_EQ(call.contains("user_id"), !user_id.empty());
      if (!user_id.empty()) EXPECT_EQ(call["user_id"], user_id);
      EXPECT_EQ(call.contains("agent_id"), !agent_id.empty());
      if (!agent_id.empty()) EXPECT_EQ(call["agent_id"], agent_id);
      EXPECT_EQ(call["metadata"]["source"], source);
      EXPECT_EQ(call["metadata"]["target"], target);
    }
  }
}

TEST(Mem0AddTest, EngineAddCarriesTheSharedParametersInOrder) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine, {.instruction = "keep tea"});
  run(client.add("u1", "a1", {.messages = TURNS, .infer = false}));
  auto call = engine->calls_of("add").at(0);
  // The dump fixes key order as well as values. The instruction goes out twice, as prompt and as
  // custom_instructions, and infer=false passes through. Metadata holds direction, is_important
  // false and a null mark_important_at, and user_id comes last, with no agent_id for the default
  // scope.
  EXPECT_EQ(call.dump(),
            R"({"messages":[{"role":"user","content":"I like green tea"},{"role":"assistant","content":"Noted."}],)"
            R"("version":"v2","output_format":"v1.1","infer":false,"prompt":"keep tea","async_mode":false,)"
            R"("custom_instructions":"keep tea","metadata":{"source":"u1","target":"a1","is_important":false,)"
            R"("mark_important_at":null},"user_id":"u1"})");

  // A project name found at build time goes with every scope's add; an empty one does not.
  for (std::string project : {"", "proj"}) {
    auto engine2 = std::make_shared<ScriptedRoad>();
    TestClient client2(engine2);
    // Set before the first add so that the build in _init_client copies it into app_id; the empty
    // string still reaches app_id, yet no app_id key is sent.
    client2.project_app_id = project;
    run(client2.add("u1", "a1", {.messages = TURNS, .scopes = BOTH}));
    for (const auto& call2 : engine2->calls_of("add")) {
      EXPECT_EQ(call2.contains("app_id"), !project.empty());
      if (!project.empty()) EXPECT_EQ(std::prev(call2.end()).key(), "app_id");
    }
  }
}

TEST(Mem0AddTest, CallerMetadataLayersBetweenDirectionAndImportance) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  Json caller{{"source", "caller"}, {"retrieved_at", "2025-01-01T00:00:00Z"}, {"is_important", "yes"},
              {"topic", "drinks"}};
  // Worked layering: the caller's source "caller" replaces the direction's u1 and target stays a1.
  // The explicit is_important=false replaces the caller's "yes", topic passes through, and
  // retrieved_at is removed.
  run(client.add("u1", "a1", {.messages = TURNS, .metadata = caller, .is_important = false}));
  EXPECT_EQ(engine->calls_of("add").at(0)["metadata"].dump(),
            R"({"source":"caller","target":"a1","is_important":false,"topic":"drinks","mark_important_at":null})");
  EXPECT_TRUE(caller.contains("retrieved_at"));  // the caller's map is left alone

  run(client.add("u1", "a1", {.messages = TURNS, .scopes = BOTH, .is_important = true}));
  auto calls = engine->calls_of("add");
  // The first add's call stays at index 0, so the loop starts at 1 to check only the two scopes of
  // this add.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["metadata"]["is_important"], true);
    const auto mark = calls[i]["metadata"]["mark_important_at"].get<std::string>();
    // mark_important_at is a timestamp string ending in a +00:00 offset.
    EXPECT_EQ(mark.substr(mark.size() - 6), "+00:00");
  }
}

TEST(Mem0AddTest, ScopeFailuresAndEmptyAnswersContributeNothing) {
  auto engine = std::make_shared<ScriptedRoad>();
  // Scripted replies are used in order, so the USER scope, which adds first, gets the ValueError
  // and the ASSISTANT scope gets m2. The handled failure is only a warning naming the scope, and
  // the run still completes.
  engine->fail("add", zelk::ValueError("engine refused")).answer("add", add_answer("m2", "tea"));
  TestClient client(engine);
  LogCapture cap;
  auto chunks = run(client.add("u1", "a1", {.messages = TURNS, .scopes = BOTH}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(cap.contains("WARNING", "[add] Engine add failed for scope USER: engine refused"));
  EXPECT_TRUE(cap.contains("INFO", "[add] Completed successfully"));

  // Nothing answered by any scope: the start line only.
  auto quiet = std::make_shared<ScriptedRoad>();
  // A null reply and an empty object both yield no chunks; with nothing from any scope, the
  // completion line is skipped.
  quiet->answer("add", nullptr).answer("add", Json::object());
  TestClient client2(quiet);
  LogCapture cap2;
  EXPECT_TRUE(run(client2.add("u1", "a1", {.messages = TURNS, .scopes = BOTH})).empty());
  EXPECT_FALSE(cap2.contains("INFO", "[add] Completed successfully"));
  EXPECT_TRUE(cap2.contains("DEBUG",
                            "[add] Starting with: user_id=u1, agent_id=a1, scopes={'USER', 'ASSISTANT'}, message_count=2"));
}

TEST(Mem0AddTest, ErrorsOutsideTheSetStopTheRemainingScopes) {
  auto engine = std::make_shared<ScriptedRoad>();
  // ConnectionError is outside the handled set, so the second scope's add throws out of the whole
  // operation. The m1 already returned is lost, and no warning is written.
  engine->answer("add", add_answer("m1", "tea")).fail("add", zelk::ConnectionError("reset"));
  TestClient client(engine);
  LogCapture cap;
  EXPECT_THROW(run(client.add("u1", "a1", {.messages = TURNS, .scopes = BOTH})), zelk::ConnectionError);
  EXPECT_EQ(engine->count("add"), 2u);
  EXPECT_TRUE(cap.messages("WARNING").empty());
}

TEST(Mem0AddTest, MessagesThatCannotBeMappedFailSoftly) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  LogCapture cap;
  // Options with no messages at all cannot be converted: add logs its start line with
  // message_count=0, then one warning, and never calls the engine.
  EXPECT_TRUE(run(client.add("u1", "a1", {})).empty());
  EXPECT_TRUE(cap.contains("DEBUG", "[add] Starting with: user_id=u1, agent_id=a1, scopes={'USER'}, message_count=0"));
  auto warnings = cap.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[add] Failed: Failed to convert messages to Mem0 format: ", 0), 0u);
  EXPECT_EQ(engine->count("add"), 0u);

  // An empty list is no failure: one engine add with no messages.
  run(client.add("u1", "a1", {.messages = std::vector<Message>{}}));
  EXPECT_EQ(engine->calls_of("add").at(0)["messages"], Json::array());
}

}  // namespace
}  // namespace mem0_base_test
