// MemoryManager on the in-process engine: built from a configuration, the library's
// Elasticsearch store on the Elasticsearch test server, the engine's "openai" models on the
// model stand-in. Then the engine's lifetime across event loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/clients/mem0.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/chunks.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;
using zelk_memory::clients::mem0::Mem0SDKClient;

const std::string kUser = "alice";
const std::string kAgent = "assistant-1";

using zelk::testing::contents_of;
using zelk::testing::id_of;

std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

struct InProcessRoad {
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  std::unique_ptr<MemoryManager> manager;

  InProcessRoad() {
    zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
    builder.set_provider_config("memory_store", "elasticsearch",
                                ValueMap{{"host", es.base_url()},
                                         {"collection_name", "memories"},
                                         {"embedding_model_dims", 64}});
    builder.set_provider_config("embedding", "openai",
                                ValueMap{{"model", "test-embedding"},
                                         {"api_key", "test-key"},
                                         {"embedding_dims", 64},
                                         {"openai_base_url", models.base_url()}});
    builder.set_provider_config("llm", "openai",
                                ValueMap{{"model", "test-model"},
                                         {"api_key", "test-key"},
                                         {"openai_base_url", models.base_url()}});
    builder.conversation_store_path(":memory:");
    manager = std::make_unique<MemoryManager>(zelk_memory::memory_manager::MemoryManagerOptions{.config = builder.build()});
  }

  Mem0SDKClient& client() {
    auto* sdk = dynamic_cast<Mem0SDKClient*>(zelk::testing::MemoryManagerTestAccess::client(*manager).get());
    if (sdk == nullptr) throw std::logic_error("the manager's client is not the in-process one");
    return *sdk;
  }
};

TEST(InProcessRoad, AddsSearchesListsUpdatesDeletesAndRebuildsOnANewLoop) {
  InProcessRoad road;
  Mem0SDKClient& client = road.client();
  std::shared_ptr<zelk::mem0::SQLiteManager> first_history;
  std::vector<std::string> remaining;
  {
    aio::EventLoop loop;
    loop.run_until_complete([&]() -> aio::Task<void> {
      auto kept = co_await road.manager->add(
          kUser, kAgent,
          {.messages = std::vector{Message::user("I drink green tea every morning"),
                                   Message::user("My cat is called Miso"),
                                   Message::user("I live in Berlin")},
           .infer = false});
      EXPECT_EQ(kept.size(), 3u);

      // With inference: the model extracts the facts and decides to add them.
      road.models.script_chat_reply(R"({"facts": ["Plays chess"]})");
      road.models.set_chat_responder([](const Json&) {
        Json decisions = Json::array({{{"id", "0"}, {"text", "Plays chess"}, {"event", "ADD"}}});
        return Json{{"role", "assistant"}, {"content", Json{{"memory", decisions}}.dump()}};
      });
      auto inferred = co_await road.manager->add(
          "bob", kAgent, {.messages = std::vector{Message::user("I play chess on Sundays")}});
      EXPECT_EQ(contents_of(inferred), std::vector<std::string>{"Plays chess"});
      first_history = client.async_memory()->db();

      auto found = co_await road.manager->search("green tea", {.user_id = kUser, .agent_id = kAgent, .top_k = 2});
      EXPECT_FALSE(found.empty());
      // The manager's batcher records retrievals through this hook: a store write, no re-embedding.
      if (!found.empty()) {
        const std::size_t model_calls = road.models.requests().size();
        co_await client.touch_retrieved_at({found.front().id}, "2026-12-01T10:00:00+00:00");
        Json touched = co_await client.async_memory()->get(found.front().id);
        EXPECT_EQ(touched["metadata"].value("retrieved_at", ""), "2026-12-01T10:00:00+00:00") << touched.dump();
        EXPECT_EQ(road.models.requests().size(), model_calls);
      }

      auto listed = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(contents_of(listed), (std::vector<std::string>{"I drink green tea every morning",
                                                               "I live in Berlin", "My cat is called Miso"}));

      auto updated = co_await road.manager->update(
          id_of(listed, "My cat is called Miso"),
          {.new_content = "My cat Miso is grey", .user_id = kUser, .agent_id = kAgent});
      EXPECT_TRUE(updated && updated->content == "My cat Miso is grey");

      // Several ids: one engine delete each; an empty list deletes nothing.
      auto none = co_await road.manager->delete_(
          {.memory_ids = std::vector<std::string>{}, .user_id = kUser, .agent_id = kAgent});
      EXPECT_TRUE(none.empty());
      const std::vector<std::string> doomed{id_of(listed, "I drink green tea every morning"),
                                            id_of(listed, "I live in Berlin")};
      auto deleted = co_await road.manager->delete_(
          {.memory_ids = doomed, .user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(deleted.size(), 2u);
      // The bulk road writes the engine's DELETE history row itself.
      Json history = co_await client.async_memory()->history(doomed[0]);
      EXPECT_TRUE(!history.empty() && history.back()["event"] == "DELETE") << history.dump();

      auto left = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(contents_of(left), std::vector<std::string>{"My cat Miso is grey"});
      for (const auto& c : left) remaining.push_back(c.id);
    }());
    ASSERT_NE(first_history, nullptr);
    loop.close();
  }
  // The closing loop released the engine and the client dropped it.
  EXPECT_EQ(client.async_memory(), nullptr);
  EXPECT_THROW(first_history->get_history("any"), std::exception);

  aio::EventLoop second;
  second.run_until_complete([&]() -> aio::Task<void> {
    auto listed = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(contents_of(listed), std::vector<std::string>{"My cat Miso is grey"});
    // One id: the engine's own delete.
    auto deleted = co_await road.manager->delete_(
        {.memory_ids = remaining, .user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(ids_of(deleted), remaining);
    EXPECT_TRUE((co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent})).empty());
  }());
  ASSERT_NE(client.async_memory(), nullptr);
  auto second_history = client.async_memory()->db();
  EXPECT_NE(second_history, first_history);
  // The engine built after the first loop closed is released by its own loop's close.
  second.close();
  EXPECT_THROW(second_history->get_history("any"), std::exception);
  EXPECT_EQ(client.async_memory(), nullptr);
}

}  // namespace
