// Update: find the memory by scanning, merge the metadata, set importance, one engine update.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;
using zelk_memory::clients::UpdateOptions;

const Json STORED{{"source", "U"}, {"target", "A"}};

Json updated_row(const Json& arguments) {
  Json answer{{"id", arguments["memory_id"]}, {"memory", arguments.value("text", "old text")}, {"event", "ADD"}};
  if (arguments.contains("metadata")) answer["metadata"] = arguments["metadata"];
  return answer;
}

std::shared_ptr<ScriptedRoad> engine_with(Json stored_metadata) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->on("get_all", ScriptedRoad::paged({row("M0", "other"), row("M1", "old text", std::move(stored_metadata))}));
  engine->on("update", updated_row);
  return engine;
}

TEST(Mem0UpdateTest, UnusableIdentifiersAnswerNoneSilently) {
  struct Case {
    std::string memory_id;
    std::optional<std::string> user_id;
  };
  for (const auto& c : std::vector<Case>{{"", "U"}, {" \n ", "U"}, {"M1", std::nullopt}}) {
    auto engine = engine_with(STORED);
    TestClient client(engine);
    LogCapture cap;
    EXPECT_FALSE(run(client.update(c.memory_id, {.new_content = "T", .user_id = c.user_id})).has_value());
    EXPECT_TRUE(cap.records().empty());
    EXPECT_EQ(client.init_calls, 0);
  }
}

TEST(Mem0UpdateTest, SendsTheCompleteMergedMetadata) {
  struct Case {
    std::string name;
    Json stored;
    UpdateOptions options;
    std::string expected;  // the engine update's arguments
  };
  const std::vector<Case> cases{
      {"text keeps stored metadata", STORED, {.new_content = "T"},
       R"({"memory_id":"M1","text":"T","metadata":{"source":"U","target":"A"}})"},
      {"new key is added", STORED, {.metadata = Json{{"K", "V"}}},
       R"({"memory_id":"M1","metadata":{"source":"U","target":"A","K":"V"}})"},
      {"caller replaces a stored key", STORED, {.metadata = Json{{"source", "V"}}},
       R"({"memory_id":"M1","metadata":{"source":"V","target":"A"}})"},
      {"importance cleared", STORED, {.is_important = false},
       R"({"memory_id":"M1","metadata":{"source":"U","target":"A","is_important":false,"mark_important_at":null}})"},
      {"reserved key is stripped", STORED, {.metadata = Json{{"retrieved_at", "2025-01-01T00:00:00Z"}}},
       R"({"memory_id":"M1","metadata":{"source":"U","target":"A"}})"},
      {"nothing to change still updates", STORED, {},
       R"({"memory_id":"M1","metadata":{"source":"U","target":"A"}})"},
      {"empty text is no text", STORED, {.new_content = ""},
       R"({"memory_id":"M1","metadata":{"source":"U","target":"A"}})"},
      {"blank text is text", Json::object(), {.new_content = " "}, R"({"memory_id":"M1","text":" "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_with(c.stored);
    TestClient client(engine);
    UpdateOptions options = c.options;
    options.user_id = "U";
    options.agent_id = "A";
    LogCapture cap;
    auto chunk = run(client.update("M1", options));
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->id, "M1");
    EXPECT_EQ(chunk->metadata["event"], "UPDATE");
    EXPECT_EQ(engine->calls_of("update").at(0).dump(), c.expected);
    EXPECT_TRUE(cap.contains("INFO", "[update] Completed successfully"));
    bool merging = false;
    for (const auto& m : cap.messages("DEBUG")) merging |= m.rfind("[update] Merging metadata = ", 0) == 0;
    EXPECT_EQ(merging, c.options.metadata.has_value() && !c.options.metadata->contains("retrieved_at"));
  }
}

TEST(Mem0UpdateTest, ExplicitImportanceWinsAndIsStampedNow) {
  auto engine = engine_with(STORED);
  TestClient client(engine);
  run(client.update("M1", {.metadata = Json{{"is_important", "no"}}, .user_id = "U", .is_important = true}));
  auto metadata = engine->calls_of("update").at(0)["metadata"];
  EXPECT_EQ(metadata["is_important"], true);
  const auto mark = metadata["mark_important_at"].get<std::string>();
  EXPECT_EQ(mark.substr(mark.size() - 6), "+00:00");
}

TEST(Mem0UpdateTest, TargetIsFoundByExactIdentifierInBothScopesByDefault) {
  auto engine = engine_with(STORED);
  TestClient client(engine);
  LogCapture cap;
  EXPECT_FALSE(run(client.update(" M1 ", {.new_content = "T", .user_id = "U", .agent_id = "A", .scopes = ScopeSet{}}))
                   .has_value());
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[update] Starting with: memory_id= M1 , user_id=U, agent_id=A, scopes={'USER', 'ASSISTANT'}"));
  EXPECT_TRUE(cap.contains("WARNING",
                           "[update] Memory  M1  not found in scope {'USER', 'ASSISTANT'} (user_id=U, agent_id=A)"));
  EXPECT_EQ(engine->calls_of("get_all").at(0)["filters"],
            *client.filter_builder.build_search_filters("U", "A", BOTH));
  EXPECT_EQ(engine->count("update"), 0u);
}

TEST(Mem0UpdateTest, AnswersThatAreNoMemoryRowGiveNone) {
  struct Case {
    std::string name;
    Json answer;
    std::string level;
    std::string line;
  };
  const std::vector<Case> cases{
      {"none", nullptr, "WARNING", "[update] Unexpected result type from client.update for memory M1: None"},
      {"list", Json::array(), "WARNING", "[update] Unexpected result type from client.update for memory M1: []"},
      {"map without id", Json{{"memory", "T"}}, "WARNING",
       "[update] Failed: Response does not contain required memory fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_with(STORED);
    engine->answer("update", c.answer);
    TestClient client(engine);
    LogCapture cap;
    EXPECT_FALSE(run(client.update("M1", {.new_content = "T", .user_id = "U"})).has_value());
    EXPECT_TRUE(cap.contains(c.level, c.line));
    EXPECT_FALSE(cap.contains("INFO", "[update] Completed successfully"));
  }
}

// A subclass hook that fills in the stored text, as a self-hosted client does.
class FillingClient : public TestClient {
 public:
  using TestClient::TestClient;

 protected:
  aio::Task<Json> _handle_update(std::string memory_id, Json payload,
                                 std::optional<std::string> new_content) override {
    if (!new_content) payload["text"] = "fetched " + memory_id;
    co_return payload;
  }
};

TEST(Mem0UpdateTest, TheHookMayChangeThePayloadBeforeTheEngineCall) {
  auto engine = engine_with(Json::object());
  FillingClient client(engine);
  LogCapture cap;
  auto chunk = run(client.update("M1", {.agent_id = "A", .is_important = false}));
  EXPECT_EQ(engine->calls_of("update").at(0)["text"], "fetched M1");
  EXPECT_EQ(chunk->content, "fetched M1");
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[update] Update payload = {'metadata': {'is_important': False, 'mark_important_at': None}, "
                           "'text': 'fetched M1'} for memory M1"));
}

}  // namespace
}  // namespace mem0_base_test
