// The in-process update: the stored metadata flattened, the caller's keys and the importance
// flags over it, a text always sent, and the memory answered as stored.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <zelk/json.hpp>

#include <zelk_testing/log_capture.hpp>

#include "fixture.hpp"

namespace {

using namespace sdk_fixture;
using zelk_memory::clients::mem0::sdk::Mem0SDKClientOptions;
using zelk::Json;
using zelk_memory::enums::MemoryScope;

// Re-exports Mem0SDKClient's non-public update helpers through using-declarations so the tests can
// call them directly.
struct UpdateAccess : Mem0SDKClient {
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::_chunk_from_sdk_update_result;
  using Mem0SDKClient::_ensure_initialized;
  using Mem0SDKClient::_merge_metadata_for_sdk_update;
  using Mem0SDKClient::_resolve_update_data_for_sdk;
};

TEST(SdkUpdateMetadata, StoredThenNestedThenCallerThenImportance) {
  zelk::testing::OpenAIModelServer models;
  UpdateAccess client({.config = engine_config(models)});
  // Worked case: top-level metadata has a=0, and nested metadata has a=1, b=2. The nested a=1 wins
  // over a=0, and the caller's b="x" wins over b=2, giving {a:1, b:"x"}. memory_id never enters
  // the result.
  const Json stored{{"memory_id", "m1"}, {"metadata", {{"a", 0}, {"metadata", {{"a", 1}, {"b", 2}}}}}};
  EXPECT_EQ(client._merge_metadata_for_sdk_update(stored, Json{{"b", "x"}}, std::nullopt), (Json{{"a", 1}, {"b", "x"}}));
  // With no stored metadata, no caller keys and no importance flag, the merge is an empty object,
  // not null.
  EXPECT_EQ(client._merge_metadata_for_sdk_update(Json{{"memory_id", "m1"}}, std::nullopt, std::nullopt), Json::object());
  const Json important{{"metadata", {{"is_important", true}, {"mark_important_at", "2026-01-01T00:00:00+00:00"}}}};
  // is_important=false clears the mark. The flag becomes false and mark_important_at becomes null.
  EXPECT_EQ(client._merge_metadata_for_sdk_update(important, std::nullopt, false),
            (Json{{"is_important", false}, {"mark_important_at", nullptr}}));
  // The caller wins over system keys; the importance flag wins over the caller.
  const Json marked = client._merge_metadata_for_sdk_update(important, Json{{"is_important", false}, {"source", "me"}}, true);
  EXPECT_EQ(marked["is_important"], true);
  // Setting importance stamps mark_important_at with a fresh string. Only its type is checked, not
  // its value.
  EXPECT_TRUE(marked["mark_important_at"].is_string());
  EXPECT_EQ(marked["source"], "me");
}

TEST(SdkUpdate, SendsTheTextAndTheWholeMetadataAndAnswersTheStoredMemory) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  auto kept = loop.run_until_complete(client.add(
      "U", "A",
      {.messages = std::vector{Message::user("I like tea"), Message::assistant("Noted: tea")},
       .scopes = zelk_memory::clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT},
       .metadata = Json{{"topic", "drinks"}},
       .infer = false}));
  ASSERT_EQ(kept.size(), 2u);
  // The order of add's results is not relied on. Each memory is picked out by its content.
  const std::string user_memory = kept[0].content == "I like tea" ? kept[0].id : kept[1].id;
  const std::string assistant_memory = kept[0].content == "I like tea" ? kept[1].id : kept[0].id;
  // Reads what the fake vector store actually holds for an id, so the checks see the written
  // payload rather than what update answered.
  auto payload_of = [&](const std::string& id) {
    return zelk::testing::FakeVectorStore::of(*client.async_memory()).payloads().at(id);
  };

  auto updated = loop.run_until_complete(client.update(
      user_memory, {.new_content = "I like green tea", .metadata = Json{{"topic", "tea"}}, .user_id = "U", .agent_id = "A"}));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->id, user_memory);
  EXPECT_EQ(updated->content, "I like green tea");
  // The answered record carries event UPDATE in its metadata.
  EXPECT_EQ(updated->metadata.value("event", ""), "UPDATE");
  Json stored = payload_of(user_memory);
  EXPECT_EQ(stored["topic"], "tea");
  EXPECT_EQ(stored["source"], "U");  // kept: the whole stored metadata is sent back
  // user_id in the payload survives an update that names it only as a caller argument.
  EXPECT_EQ(stored["user_id"], "U");

  // No new text: the current one is sent again. No scopes: the assistant memory is found too.
  auto marked = loop.run_until_complete(
      client.update(assistant_memory, {.new_content = "", .user_id = "U", .agent_id = "A", .is_important = true}));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->content, "Noted: tea");
  stored = payload_of(assistant_memory);
  EXPECT_EQ(stored["is_important"], true);
  EXPECT_EQ(stored["topic"], "drinks");
  // For the assistant-scoped memory, the stored user_id is the agent id "A", and the update leaves
  // it so.
  EXPECT_EQ(stored["user_id"], "A");

  // An unknown id yields no record, and so does a known memory updated without a user_id.
  EXPECT_FALSE(loop.run_until_complete(client.update("no-such-id", {.new_content = "x", .user_id = "U"})).has_value());
  EXPECT_FALSE(loop.run_until_complete(client.update(user_memory, {.new_content = "x"})).has_value());
  loop.close();
}

TEST(SdkUpdate, AnEngineAnsweringOnlyAMessageIsReadBack) {
  // Makes the engine's update answer only a message. The client must read the memory back to build
  // the record with its id, content and UPDATE event.
  zelk::mem0::ScopedEngineSwitches switches({.update_answers_message = true});
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  auto kept = loop.run_until_complete(
      client.add("U", "A", {.messages = std::vector{Message::user("I like tea")}, .infer = false}));
  ASSERT_EQ(kept.size(), 1u);
  auto updated = loop.run_until_complete(
      client.update(kept[0].id, {.new_content = "I like coffee", .user_id = "U", .agent_id = "A"}));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->id, kept[0].id);
  EXPECT_EQ(updated->content, "I like coffee");
  EXPECT_EQ(updated->metadata.value("event", ""), "UPDATE");
  loop.close();
}

// Every way the engine can fail the update's steps ends in a warning and no record.
TEST(SdkUpdate, EngineAnswersThatCannotBeUsedGiveAWarningAndNoRecord) {
  // With this switch, get on an unknown id throws instead of answering. The fetch below then
  // fails.
  zelk::mem0::ScopedEngineSwitches switches({.get_unknown_raises = true});
  zelk::testing::OpenAIModelServer models;
  UpdateAccess client({.config = engine_config(models)});
  aio::EventLoop loop;
  zelk::testing::LogCapture logs;
  // Builds the engine up front, because the helpers below are called directly and do not go
  // through update.
  loop.run_until_complete(client._ensure_initialized());

  // No new text and no current one to read: the engine is not updated.
  const auto [data, ok] = loop.run_until_complete(client._resolve_update_data_for_sdk("gone", std::nullopt));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(data.has_value());
  EXPECT_TRUE(logs.contains("WARNING", "[update] Could not fetch current content for memory gone"));
  // A new text is taken as it is, without reading the engine.
  EXPECT_EQ(loop.run_until_complete(client._resolve_update_data_for_sdk("gone", "new text")),
            (std::pair<std::optional<std::string>, bool>{"new text", true}));

  // An array answer from the engine's update is not a usable result. The warning quotes it as
  // given.
  EXPECT_FALSE(loop.run_until_complete(client._chunk_from_sdk_update_result("m1", Json::array({"m1"}))).has_value());
  EXPECT_TRUE(logs.contains("WARNING", "[update] Unexpected result type from client.update for memory m1: ['m1']"));
  loop.close();
}

TEST(SdkUpdate, AnAnswerWithoutIdWhoseMemoryIsGoneGivesNoRecord) {
  zelk::testing::OpenAIModelServer models;
  UpdateAccess client({.config = engine_config(models)});
  aio::EventLoop loop;
  zelk::testing::LogCapture logs;
  loop.run_until_complete(client._ensure_initialized());
  EXPECT_FALSE(
      loop.run_until_complete(client._chunk_from_sdk_update_result("gone", Json{{"message", "Memory updated successfully!"}}))
          .has_value());
  // An answer without an id falls back to get(gone). When that yields no dict, there is no record
  // and a warning is logged.
  EXPECT_TRUE(logs.contains("WARNING", "[update] SDK update returned no id and get(gone) did not return a dict"));
  loop.close();
}

TEST(SdkUpdate, APendingUpdateKeepsItsClientAlive) {
  zelk::testing::OpenAIModelServer models;
  auto client = std::make_shared<Mem0SDKClient>(Mem0SDKClientOptions{.config = engine_config(models)});
  aio::EventLoop loop;
  auto kept = loop.run_until_complete(
      client->add("U", "A", {.messages = std::vector{Message::user("I like tea")}, .infer = false}));
  ASSERT_EQ(kept.size(), 1u);
  auto pending = client->update(kept[0].id, {.new_content = "I like coffee", .user_id = "U", .agent_id = "A"});
  // The last outside owner is dropped before the task runs. The pending update must hold its own
  // reference to finish.
  client.reset();
  auto updated = loop.run_until_complete(std::move(pending));
  EXPECT_TRUE(updated && updated->content == "I like coffee");
  loop.close();
}

}  // namespace

namespace {

// A store without the bulk retrieval write is left alone; an empty list builds nothing.
TEST(SdkTouch, WritesNothingWithoutIdsOrWithoutTheStoreSurface) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  // An empty id list returns before the engine is built, so async_memory stays null.
  loop.run_until_complete(client.touch_retrieved_at({}, "2026-01-01T00:00:00.000Z"));
  EXPECT_EQ(client.async_memory(), nullptr);

  zelk::testing::LogCapture logs;
  // Duplicate and empty ids still build the engine. The fake store offers no bulk retrieval write,
  // so no call is made and nothing is logged.
  loop.run_until_complete(client.touch_retrieved_at({"m1", "m1", ""}, "2026-01-01T00:00:00.000Z"));
  ASSERT_NE(client.async_memory(), nullptr);
  EXPECT_TRUE(zelk::testing::FakeVectorStore::of(*client.async_memory()).calls().empty());
  EXPECT_TRUE(logs.messages("WARNING").empty());
  loop.close();
}

}  // namespace
