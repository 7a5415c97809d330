// The client frame: construction, the one-time engine-client build, the handled error set and
// the scoped operation frame.
#include <gtest/gtest.h>

#include <cmath>

#include <zelk/aio/gather.hpp>
#include "fixture.hpp"
#include <zelk/http/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk_memory/memory_client.hpp>
#include "prompts/prompts.hpp"
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;

TEST(Mem0BaseClientFrameTest, ConstructionBuildsNothingAndSettlesTheInstruction) {
  auto engine = std::make_shared<ScriptedRoad>();
  const std::string default_prompt(zelk_memory::prompts::prompts::default_instruction_prompt);
  struct Case {
    std::optional<std::string> given;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, default_prompt},
                                         {"", default_prompt},
                                         {"keep only tea", "keep only tea"}}) {
    // An unset or empty instruction falls back to the default instruction prompt, and a negative
    // timeout is stored unchanged. Construction builds no engine client, sets no app_id and calls
    // no engine method.
    TestClient client(engine, {.instruction = c.given, .timeout_sec = -5});
    EXPECT_EQ(client.instruction, c.expected);
    EXPECT_EQ(client.timeout_sec, -5);
    EXPECT_EQ(client.client(), nullptr);
    EXPECT_FALSE(client.app_id.has_value());
    EXPECT_FALSE(client.initialized());
  }
  EXPECT_TRUE(engine->calls().empty());
}

// The shared memory-client contract cannot be instantiated on its own.
static_assert(std::is_abstract_v<zelk_memory::clients::BaseMemoryClient>);
static_assert(std::is_abstract_v<core::Mem0BaseClient>);  // until _init_client is given
static_assert(!std::is_abstract_v<TestClient>);

TEST(Mem0BaseClientFrameTest, DefaultHooksOfTheContract) {
  TestClient client(std::make_shared<ScriptedRoad>());
  // The default hooks do nothing observable: there is no reranker runner, and touch_retrieved_at
  // returns without building the client whether or not ids are given. The backend rerank flag
  // stays false even when asked for true.
  EXPECT_FALSE(client.get_retrieval_reranker_awaitable_runner().has_value());
  run(client.touch_retrieved_at({"m1", "m2"}, "2025-01-01T00:00:00Z"));
  run(client.touch_retrieved_at({}, "2025-01-01T00:00:00Z"));
  EXPECT_FALSE(client.initialized());
  EXPECT_FALSE(client._backend_rerank_flag(true));
}

TEST(Mem0BaseClientFrameTest, ConcurrentFirstOperationsBuildTheEngineClientOnce) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  LogCapture cap;
  // Three operations start together. The first to reach the build suspends inside _init_client,
  // and the other two reuse the client it builds instead of building again.
  run([&]() -> aio::Task<void> {
    co_await aio::gather(client.search("tea", {.user_id = "u1"}),
                         client.list_memories({.user_id = "u1"}),
                         client.search("coffee", {.agent_id = "a1"}));
  }());
  EXPECT_EQ(client.init_calls, 1);
  EXPECT_TRUE(client.initialized());
  int init_lines = 0;
  // Exactly one build line is expected for the three operations.
  for (const auto& m : cap.messages("DEBUG")) init_lines += m == "Initializing Mem0 client";
  EXPECT_EQ(init_lines, 1);
  // Two searches and one list scan reach the engine once the shared build is done.
  EXPECT_EQ(engine->count("search"), 2u);
  EXPECT_EQ(engine->count("get_all"), 1u);
}

TEST(Mem0BaseClientFrameTest, FailedBuildIsAnsweredWithTheFallbackAndRetriedNextTime) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  // Two queued failures: the first search's build throws ImportError, the update's build throws
  // KeyError, and the third operation's build succeeds.
  client.build_failures.push_back(std::make_exception_ptr(zelk::ImportError("no engine package")));
  client.build_failures.push_back(std::make_exception_ptr(zelk::KeyError("'api_key'")));
  LogCapture cap;

  // A handled build failure logs an ERROR line for the build and a WARNING for the operation, then
  // answers the search's empty fallback.
  EXPECT_TRUE(run(client.search("tea", {.user_id = "u1"})).empty());
  EXPECT_TRUE(cap.contains("ERROR", "Failed to initialize Mem0 client: no engine package"));
  EXPECT_TRUE(cap.contains("WARNING", "[search] Failed: no engine package"));
  EXPECT_FALSE(client.initialized());
  // rfind at position 0 tests for a prefix, so no line may start with "[search] Starting": the
  // start line follows a successful build.
  for (const auto& m : cap.messages("DEBUG")) EXPECT_EQ(m.rfind("[search] Starting", 0), std::string::npos);

  // The update's fallback is an empty optional.
  EXPECT_FALSE(run(client.update("m1", {.user_id = "u1"})).has_value());
  EXPECT_TRUE(cap.contains("WARNING", "[update] Failed: 'api_key'"));

  run(client.search("tea", {.user_id = "u1"}));
  // There are three build attempts in all, yet the engine saw one search, since failed builds
  // never reach it.
  EXPECT_EQ(client.init_calls, 3);
  EXPECT_TRUE(client.initialized());
  EXPECT_EQ(engine->count("search"), 1u);
}

// A task that waited for a build that failed tries the build itself.
TEST(Mem0BaseClientFrameTest, WaiterOfAFailedBuildBuildsItself) {
  auto engine = std::make_shared<ScriptedRoad>();
  TestClient client(engine);
  client.build_failures.push_back(std::make_exception_ptr(zelk::RuntimeError("first build fails")));
  LogCapture cap;
  run([&]() -> aio::Task<void> {
    // The first search's build fails with the queued error and the second search's build succeeds.
    // The result is two builds, one engine search, one warning and one completion line.
    co_await aio::gather(client.search("tea", {.user_id = "u1"}), client.search("tea", {.user_id = "u1"}));
  }());
  EXPECT_EQ(client.init_calls, 2);
  EXPECT_TRUE(client.initialized());
  EXPECT_EQ(engine->count("search"), 1u);
  EXPECT_EQ(cap.messages("WARNING"), (std::vector<std::string>{"[search] Failed: first build fails"}));
  EXPECT_TRUE(cap.contains("INFO", "[search] Completed successfully"));
}

TEST(Mem0BaseClientFrameTest, BuildErrorOutsideTheSetReachesTheCallerWithoutLines) {
  TestClient client(std::make_shared<ScriptedRoad>());
  client.build_failures.push_back(std::make_exception_ptr(zelk::OSError("disk gone")));
  LogCapture cap;
  // OSError is outside the handled set, so the build failure propagates from add with no ERROR or
  // WARNING line, and the client stays unbuilt.
  EXPECT_THROW(run(client.add("u1", "a1", {.messages = {{zelk_inference::Message::user("hi")}}})),
               zelk::OSError);
  EXPECT_TRUE(cap.messages("ERROR").empty());
  EXPECT_TRUE(cap.messages("WARNING").empty());
  EXPECT_FALSE(client.initialized());
}

// Which engine errors an operation answers with its fallback, and which reach the caller.
TEST(Mem0BaseClientFrameTest, OnlyTheHandledErrorSetIsCaught) {
  zelk::http::Response not_found;
  not_found.status = 500;
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool handled;
  };
  // Ten error types are handled. Timeouts, OS and connection errors, HTTP errors, cancellation and
  // a plain std::runtime_error are not, even though zelk::RuntimeError is.
  const std::vector<Case> cases{
      {"attribute", std::make_exception_ptr(zelk::AttributeError("no attr")), true},
      {"import", std::make_exception_ptr(zelk::ImportError("no module")), true},
      {"key", std::make_exception_ptr(zelk::KeyError("'k'")), true},
      {"index", std::make_exception_ptr(zelk::IndexError("list index out of range")), true},
      {"runtime", std::make_exception_ptr(zelk::RuntimeError("engine broke")), true},
      {"not implemented", std::make_exception_ptr(zelk::NotImplementedError("later")), true},
      {"type", std::make_exception_ptr(zelk::TypeError("bad type")), true},
      {"validation", std::make_exception_ptr(zelk::ValidationError("bad record")), true},
      {"value", std::make_exception_ptr(zelk::ValueError("bad value")), true},
      {"json decode", std::make_exception_ptr(zelk::JsonDecodeError("bad json")), true},
      {"timeout", std::make_exception_ptr(zelk::TimeoutError("too slow")), false},
      {"os", std::make_exception_ptr(zelk::OSError("io")), false},
      {"connection", std::make_exception_ptr(zelk::ConnectionError("reset")), false},
      {"http status", std::make_exception_ptr(zelk::http::HTTPStatusError("boom", not_found)), false},
      {"http transport", std::make_exception_ptr(zelk::http::ConnectError("refused")), false},
      {"cancelled", std::make_exception_ptr(aio::CancelledError()), false},
      {"plain std", std::make_exception_ptr(std::runtime_error("std")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // is_handled_error and the operation agree case by case: handled errors give the empty result
    // and exactly one "[search] Failed: " warning, while the others escape with no warning.
    EXPECT_EQ(core::detail::is_handled_error(c.error), c.handled);

    auto engine = std::make_shared<ScriptedRoad>();
    engine->fail_with("search", c.error);
    TestClient client(engine);
    LogCapture cap;
    if (c.handled) {
      EXPECT_TRUE(run(client.search("tea", {.user_id = "u1"})).empty());
      EXPECT_EQ(cap.messages("WARNING").size(), 1u);
      EXPECT_EQ(cap.messages("WARNING")[0].rfind("[search] Failed: ", 0), 0u);
    } else {
      EXPECT_ANY_THROW(run(client.search("tea", {.user_id = "u1"})));
      EXPECT_TRUE(cap.messages("WARNING").empty());
    }
  }
}

TEST(Mem0BaseClientFrameTest, PrepareScopedOperationChecksIdentifiersAndResolvesScopes) {
  struct Case {
    std::string name;
    std::optional<std::string> user_id, agent_id;
    std::optional<ScopeSet> scopes;
    std::optional<ScopeSet> expected;  // none: answered empty at once
  };
  // Worked cases: a nullopt user with an empty agent gives no scopes and no build, and a blank " "
  // user still counts as given. An empty scope set takes the USER_ONLY default, and given scopes
  // are kept.
  const std::vector<Case> cases{
      {"no identifiers", std::nullopt, "", std::nullopt, std::nullopt},
      {"blank user counts", " ", std::nullopt, std::nullopt, USER_ONLY},
      {"empty scopes take the default", "u1", std::nullopt, ScopeSet{}, USER_ONLY},
      {"given scopes win", std::nullopt, "a1", ASSISTANT_ONLY, ASSISTANT_ONLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(std::make_shared<ScriptedRoad>());
    LogCapture cap;
    auto scopes = run(client._prepare_scoped_operation({.method_name = "list_memories",
                                                        .user_id = c.user_id,
                                                        .agent_id = c.agent_id,
                                                        .scopes = c.scopes,
                                                        .default_scopes = USER_ONLY}));
    EXPECT_EQ(scopes, c.expected);
    // A prepared operation has built the client first; an unprepared one has not touched it.
    EXPECT_EQ(client.initialized(), c.expected.has_value());
    EXPECT_EQ(cap.records().size(), c.expected ? 2u : 0u);  // build line and start line
  }
}

TEST(Mem0BaseClientFrameTest, StartLineListsIdentifiersScopesThenTheExtraValues) {
  TestClient client(std::make_shared<ScriptedRoad>());
  LogCapture cap;
  // Absent log_kwargs and an empty NamedValues give the same start line, which is why that line is
  // counted twice below.
  for (std::optional<core::NamedValues> extra : {std::optional<core::NamedValues>{},
                                                 std::optional<core::NamedValues>{core::NamedValues{}}}) {
    run(client._prepare_scoped_operation(
        {.method_name = "delete", .user_id = "u1", .scopes = std::nullopt, .default_scopes = BOTH,
         .log_kwargs = extra}));
  }
  // plain_text renders the id list as ['m1', 'm2'], appended after user_id, agent_id and scopes.
  run(client._prepare_scoped_operation(
      {.method_name = "delete", .user_id = "u1", .agent_id = "a1", .scopes = std::nullopt,
       .default_scopes = BOTH,
       .log_kwargs = core::NamedValues{{"memory_ids", core::plain_text(std::optional<std::vector<std::string>>{{"m1", "m2"}})}}}));
  // With no values at all, the start line still ends in "Starting with: ".
  client._log_method_start("add", {});
  auto debug = cap.messages("DEBUG");
  EXPECT_EQ(std::count(debug.begin(), debug.end(),
                       "[delete] Starting with: user_id=u1, agent_id=None, scopes={'USER', 'ASSISTANT'}"),
            2);
  EXPECT_TRUE(cap.contains(
      "DEBUG",
      "[delete] Starting with: user_id=u1, agent_id=a1, scopes={'USER', 'ASSISTANT'}, memory_ids=['m1', 'm2']"));
  EXPECT_TRUE(cap.contains("DEBUG", "[add] Starting with: "));
}

TEST(Mem0BaseClientFrameTest, HandleErrorAnswersTheVeryFallbackItIsGiven) {
  TestClient client(std::make_shared<ScriptedRoad>());
  LogCapture cap;
  std::vector<Chunk> fallback{Chunk{.id = "x"}};
  // The fallback comes back equal to the one passed in, even when non-empty, and each call logs
  // one "[method] Failed: message" warning in call order.
  auto answer = client._handle_error("list_memories", zelk::ValueError("bad"), fallback);
  EXPECT_EQ(answer, fallback);
  EXPECT_FALSE(client._handle_error<std::optional<Chunk>>("update", zelk::ValueError("bad"), std::nullopt));
  EXPECT_EQ(cap.messages("WARNING"),
            (std::vector<std::string>{"[list_memories] Failed: bad", "[update] Failed: bad"}));
}

TEST(Mem0BaseClientFrameTest, BuildFiltersTurnsAnInvalidWindowIntoAnErrorLineAndNoTree) {
  TestClient client(std::make_shared<ScriptedRoad>());
  LogCapture cap;
  // A start_time later than end_time fails validation: the builder logs its own WARNING, then the
  // client logs one ERROR beginning with error_context, and no tree is returned.
  auto tree = client._build_filters({.user_id = "u1",
                                     .agent_id = std::nullopt,
                                     .scopes = USER_ONLY,
                                     .metadata = Json{{"start_time", "2025-02-01"}, {"end_time", "2025-01-01"}},
                                     .error_context = "Filter validation failed for important memories"});
  EXPECT_FALSE(tree.has_value());
  auto errors = cap.messages("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Filter validation failed for important memories: start_time '2025-02-01'", 0), 0u);
  // The builder's own warning comes first.
  auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, "WARNING");
  EXPECT_EQ(records[1].level, "ERROR");

  // The client's own app_id makes the application clause; none asks for none.
  auto without = client._build_filters({.user_id = "u1", .agent_id = std::nullopt, .scopes = USER_ONLY});
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->dump().find("app_id"), std::string::npos);
  // app_id is read on each call, so setting it after construction changes the next tree.
  client.app_id = "proj";
  auto with = client._build_filters({.user_id = "u1", .agent_id = std::nullopt, .scopes = USER_ONLY});
  EXPECT_NE(with->dump().find(R"({"app_id":"proj"})"), std::string::npos);
}

// Each operation holds the client from its call on: the owner may drop it before the operation
// first runs. The caller's metadata is refused when the operation is awaited, not when called.
TEST(Mem0BaseClientFrameTest, OperationsHoldTheClientFromTheirCallAndRefuseMetadataWhenAwaited) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->on("search", [](const Json&) { return Json{{"results", Json::array({row("m1", "tea")})}}; });
  engine->on("get_all", ScriptedRoad::paged({row("m1", "tea")}));
  engine->on("update", [](const Json&) { return row("m1", "green tea"); });
  auto shared = std::make_shared<TestClient>(engine);
  std::weak_ptr<TestClient> weak = shared;
  aio::EventLoop loop;
  auto searched = loop.create_task(shared->search("tea", {.user_id = "u1"}));
  auto listed = loop.create_task(shared->list_memories({.user_id = "u1"}));
  auto updated = loop.create_task(shared->update("m1", {.new_content = "green tea", .user_id = "u1"}));
  auto history = loop.create_task(shared->engine_history_store());
  // This drops the test's only strong reference before any task runs. The tasks still finish, and
  // the weak pointer has expired once they are done, so each task keeps the client alive until it
  // completes.
  shared.reset();
  EXPECT_EQ(ids_of(loop.run_until_complete(searched.join())), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids_of(loop.run_until_complete(listed.join())), std::vector<std::string>{"m1"});
  EXPECT_EQ(loop.run_until_complete(updated.join())->content, "green tea");
  EXPECT_EQ(loop.run_until_complete(history.join()), nullptr);  // a road that keeps no history here
  EXPECT_TRUE(weak.expired());

  TestClient client(engine);
  const Json refused{{"score", INFINITY}};
  auto add = client.add("u1", "a1", {.metadata = refused});
  auto search = client.search("tea", {.user_id = "u1", .metadata = refused});
  // The ValueError reaches the caller instead of the empty fallback, although ValueError is in the
  // handled set.
  EXPECT_THROW(run(std::move(add)), zelk::ValueError);
  EXPECT_THROW(run(std::move(search)), zelk::ValueError);
}

}  // namespace
}  // namespace mem0_base_test
