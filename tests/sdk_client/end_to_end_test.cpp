// MemoryManager on the in-process engine, built through the public constructor from a built
// configuration: the library's Elasticsearch store on the Elasticsearch test server, the
// engine's "openai" models and the reranker's embeddings on the model stand-in. Then the
// engine's lifetime across event loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_memory/config.hpp>
#include "clients/mem0.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/chunks.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::clients::ScopeSet;
using zelk_memory::clients::mem0::Mem0SDKClient;
using zelk_memory::enums::MemoryScope;
using zelk_memory::memory_manager::MemoryManager;

const std::string kUser = "alice";
const std::string kAgent = "assistant-1";

using zelk::testing::contents_of;
using zelk::testing::id_of;

std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  return texts;
}

struct InProcessRoad {
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  std::unique_ptr<MemoryManager> manager;

  InProcessRoad() {
    models.set_chat_responder(zelk::testing::OpenAIModelServer::memory_engine_responder());
    auto em_invoker = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
        .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models.base_url()});
    zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
    builder.set_provider_config("memory_store", "elasticsearch",
                                ValueMap{{"host", es.base_url()},
                                         {"collection_name", "memories"},
                                         {"embedding_model_dims", 64}});
    builder.set_provider_config("embedding", "openai",
                                ValueMap{{"model", "text-embedding-3-small"},
                                         {"api_key", "test-key"},
                                         {"embedding_dims", 64},
                                         {"openai_base_url", models.base_url()}});
    builder.set_provider_config("llm", "openai",
                                ValueMap{{"model", "gpt-4o-mini"},
                                         {"api_key", "test-key"},
                                         {"openai_base_url", models.base_url()}});
    builder.set_provider_config("reranker", "zelk_retrieval_similarity", ValueMap{{"em_invoker", em_invoker}});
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
  zelk::testing::LogCapture logs;
  std::shared_ptr<zelk::mem0::SQLiteManager> first_history;
  std::vector<std::string> remaining;
  {
    aio::EventLoop loop;
    loop.run_until_complete([&]() -> aio::Task<void> {
      // Both lanes with inference: the user's turns give facts, the assistant's turn gives
      // none and is kept verbatim as the assistant's own memory.
      auto kept = co_await road.manager->add(
          kUser, kAgent,
          {.messages = std::vector{Message::user("I drink green tea every morning"), Message::user("I live in Berlin"),
                                   Message::assistant("I will suggest tea houses in Berlin")},
           .scopes = ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT}});
      EXPECT_EQ(contents_of(kept), (std::vector<std::string>{"I drink green tea every morning",
                                                                     "I live in Berlin",
                                                                     "I will suggest tea houses in Berlin"}));
      auto important = co_await road.manager->add(
          kUser, kAgent, {.messages = std::vector{Message::user("My cat is called Miso")}, .infer = false, .is_important = true});
      EXPECT_EQ(contents_of(important), std::vector<std::string>{"My cat is called Miso"});
      first_history = client.async_memory()->db();

      // Reranked hits, with the important memory merged in first.
      auto found = co_await road.manager->search(
          "green tea every morning",
          {.user_id = kUser, .agent_id = kAgent, .top_k = 1, .include_important = true, .rerank = true});
      std::vector<std::string> order;
      for (const auto& c : found) order.push_back(c.content);
      EXPECT_EQ(order, (std::vector<std::string>{"My cat is called Miso", "I drink green tea every morning"}));
      // The manager records the retrievals in the background: the store gets "retrieved_at".
      if (auto flush = zelk::testing::MemoryManagerTestAccess::batcher(*road.manager).flush_task())
        co_await flush->join();
      for (const auto& chunk : found) {
        Json stored = co_await client.async_memory()->get(chunk.id);
        EXPECT_TRUE(stored["metadata"].contains("retrieved_at")) << stored.dump();
      }

      auto assistant_own = co_await road.manager->list_memories(
          {.user_id = kUser, .agent_id = kAgent, .scopes = ScopeSet{MemoryScope::ASSISTANT}});
      EXPECT_EQ(contents_of(assistant_own), std::vector<std::string>{"I will suggest tea houses in Berlin"});
      const std::string hour_ago =
          (zelk::py::DateTime::now_utc() - zelk::py::Microseconds(3600LL * 1000000)).isoformat();
      auto windowed = co_await road.manager->list_memories(
          {.user_id = kUser, .agent_id = kAgent, .metadata = Json{{"start_time", hour_ago}},
           .keywords = std::string("berlin")});
      EXPECT_EQ(contents_of(windowed), std::vector<std::string>{"I live in Berlin"});
      auto future = co_await road.manager->list_memories(
          {.user_id = kUser, .agent_id = kAgent, .metadata = Json{{"start_time", "2999-01-01T00:00:00Z"}}});
      EXPECT_TRUE(future.empty());

      auto listed = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(listed.size(), 3u);
      auto updated = co_await road.manager->update(
          id_of(listed, "My cat is called Miso"),
          {.new_content = "My cat Miso is grey", .user_id = kUser, .agent_id = kAgent});
      EXPECT_TRUE(updated && updated->content == "My cat Miso is grey");

      // Several ids: the store's bulk delete, each memory then gets its DELETE history row.
      const std::vector<std::string> doomed{id_of(listed, "I drink green tea every morning"),
                                            id_of(listed, "I live in Berlin")};
      const std::size_t bulk_requests_before = road.es.requests().size();
      auto deleted = co_await road.manager->delete_({.memory_ids = doomed, .user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(sorted(ids_of(deleted)), sorted(doomed));
      auto requests = road.es.requests();
      EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(bulk_requests_before), requests.end(),
                              [](const auto& r) { return r.target.find("_bulk") != std::string::npos; }));
      Json history = co_await client.async_memory()->history(doomed[0]);
      EXPECT_TRUE(!history.empty() && history.back()["event"] == "DELETE") << history.dump();

      auto left = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
      EXPECT_EQ(contents_of(left), std::vector<std::string>{"My cat Miso is grey"});
      for (const auto& c : left) remaining.push_back(c.id);
    }());
    ASSERT_NE(first_history, nullptr);
    loop.close();
  }
  // The closing loop released the engine, once, and the client dropped it.
  EXPECT_EQ(client.async_memory(), nullptr);
  EXPECT_THROW(first_history->get_history("any"), std::exception);

  aio::EventLoop second;
  second.run_until_complete([&]() -> aio::Task<void> {
    // The maintenance runtime's direct clean-up finds nothing left of the first engine.
    co_await client._cleanup_runtime_resources();
    auto listed = co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(contents_of(listed), std::vector<std::string>{"My cat Miso is grey"});
    // One id: the engine's own delete.
    auto deleted = co_await road.manager->delete_({.memory_ids = remaining, .user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(ids_of(deleted), remaining);
    EXPECT_TRUE((co_await road.manager->list_memories({.user_id = kUser, .agent_id = kAgent})).empty());
    co_await road.manager->aclose();
  }());
  ASSERT_NE(client.async_memory(), nullptr);
  auto second_history = client.async_memory()->db();
  EXPECT_NE(second_history, first_history);
  // The engine built after the first loop closed is released by its own loop's close.
  second.close();
  EXPECT_THROW(second_history->get_history("any"), std::exception);
  EXPECT_EQ(client.async_memory(), nullptr);
  EXPECT_TRUE(logs.messages("WARNING").empty()) << ::testing::PrintToString(logs.messages("WARNING"));
}

}  // namespace
