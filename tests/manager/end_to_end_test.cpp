// MemoryManager over HTTP: a Mem0Client on the self-hosted stand-in server, and search results
// reranked with embeddings from the OpenAI-compatible stand-in model server.
#include <algorithm>

#include "fixture.hpp"
#include <zelk/json.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "clients/mem0/http/mem0_client.hpp"
#include <zelk_memory/zelk_memory.hpp>
#include <zelk_testing/chunks.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/mem0_self_hosted_server.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using namespace manager_test;
using zelk_inference::Message;

const std::string kUser = "alice";
const std::string kAgent = "assistant-1";

using zelk::testing::contents_of;
using zelk::testing::id_of;

// A Mem0Client on the self-hosted stand-in and a manager on it that reranks with embeddings of
// the model stand-in.
struct RerankingHttpRoad {
  zelk::testing::Mem0SelfHostedServer memories{{.api_key = "mem0-key"}};
  zelk::testing::OpenAIModelServer models{{.api_key = "model-key"}};
  std::shared_ptr<zelk_memory::Mem0Client> client = std::make_shared<zelk_memory::Mem0Client>(
      zelk_memory::clients::mem0::http::Mem0ClientOptions{.api_key = "mem0-key", .host = memories.base_url()});

  std::unique_ptr<zelk_memory::MemoryManager> manager() {
    auto em_invoker = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
        .model_name = "text-embedding-3-small", .api_key = "model-key", .base_url = models.base_url()});
    zelk::ValueMap config{{"reranker", zelk::ValueMap{{"provider", "zelk_retrieval_similarity"},
                                                       {"config", zelk::ValueMap{{"em_invoker", em_invoker}}}}}};
    return zelk::testing::MemoryManagerTestAccess::with_client(client, {.config = config});
  }
};

TEST(MemoryManagerOverHttp, KeepsSearchesWithRerankingUpdatesAndDeletes) {
  RerankingHttpRoad road;
  auto& memories = road.memories;
  auto& models = road.models;
  auto manager = road.manager();

  const std::string long_tea = "I drink green tea with jasmine every morning";
  const std::string short_tea = "Green tea";
  const std::string cat = "My cat is called Miso";
  run([&]() -> aio::Task<void> {
    auto kept = co_await manager->add(kUser, kAgent,
                                      {.messages = std::vector{Message::user(long_tea), Message::assistant("Noted!"),
                                                               Message::user(short_tea), Message::user(cat)}});
    EXPECT_EQ(contents_of(kept), (std::vector<std::string>{short_tea, long_tea, cat}));

    // The server ranks by shared words (the long text has all three); the embeddings rank the
    // short text nearer to the query.
    auto found = co_await manager->search("green tea morning",
                                          {.user_id = kUser, .agent_id = kAgent, .top_k = 2, .rerank = true});
    std::vector<std::string> order;
    for (const auto& c : found) order.push_back(c.content);
    EXPECT_EQ(order, (std::vector<std::string>{short_tea, long_tea}));
    auto search_body = zelk::parse_json(memories.requests().back().body);
    EXPECT_EQ(search_body["top_k"], 4);
    EXPECT_EQ(models.requests().size(), 1u);

    auto listed = co_await manager->list_memories({.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(listed.size(), 3u);

    auto updated = co_await manager->update(id_of(listed, cat), {.new_content = "My cat Miso is grey",
                                                                  .user_id = kUser, .agent_id = kAgent});
    EXPECT_TRUE(updated && updated->content == "My cat Miso is grey");

    auto deleted = co_await manager->delete_(
        {.memory_ids = std::vector<std::string>{id_of(listed, long_tea)}, .user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(ids_of(deleted), std::vector<std::string>{id_of(listed, long_tea)});

    deleted = co_await manager->delete_by_user_query("cat Miso grey", {.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(ids_of(deleted), std::vector<std::string>{id_of(listed, cat)});

    auto left = co_await manager->list_memories({.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(contents_of(left), std::vector<std::string>{short_tea});
    co_await manager->aclose();
  });
  EXPECT_EQ(memories.memories().size(), 1u);
}

// The host drops the manager (and its own reference to the client) with operations pending,
// some waiting on the server and some not yet started; running the loop then finishes each of
// them on the client they share, and nothing is left holding the client afterwards.
TEST(MemoryManagerOverHttp, OperationsOutliveADroppedManager) {
  RerankingHttpRoad road;
  auto manager = road.manager();
  std::weak_ptr<zelk_memory::clients::BaseMemoryClient> weak_client = road.client;

  aio::EventLoop loop;
  auto seeded = loop.run_until_complete(manager->add(
      kUser, kAgent,
      {.messages = std::vector{Message::user("green tea"), Message::user("my cat"), Message::user("my dog")}}));
  ASSERT_EQ(seeded.size(), 3u);

  auto added = loop.create_task(manager->add(kUser, kAgent, {.messages = std::vector{Message::user("black coffee")}}));
  auto found = loop.create_task(
      manager->search("green tea", {.user_id = kUser, .agent_id = kAgent, .top_k = 2, .rerank = true}));
  loop.run_until_complete(turns(3));
  auto listed = loop.create_task(manager->list_memories({.user_id = kUser, .agent_id = kAgent}));
  auto updated = loop.create_task(manager->update(id_of(seeded, "my cat"),
                                                  {.new_content = "my grey cat", .user_id = kUser, .agent_id = kAgent}));
  auto deleted = loop.create_task(manager->delete_(
      {.memory_ids = std::vector<std::string>{id_of(seeded, "my dog")}, .user_id = kUser, .agent_id = kAgent}));
  manager.reset();
  road.client.reset();
  EXPECT_FALSE(weak_client.expired());

  loop.run_until_complete([&]() -> aio::Task<void> {
    EXPECT_EQ(contents_of(co_await added.join()), std::vector<std::string>{"black coffee"});
    auto hits = co_await found.join();
    EXPECT_EQ(hits.empty() ? "" : hits.front().content, "green tea");
    EXPECT_GE((co_await listed.join()).size(), 3u);
    auto update = co_await updated.join();
    EXPECT_TRUE(update && update->content == "my grey cat");
    EXPECT_EQ(ids_of(co_await deleted.join()), std::vector<std::string>{id_of(seeded, "my dog")});
  }());
  EXPECT_TRUE(weak_client.expired());
  EXPECT_EQ(road.memories.memories().size(), 3u);
}

TEST(MemoryManagerOverHttp, ThePublicConstructorReachesASelfHostedServerFromTheEnvironment) {
  zelk::testing::Mem0SelfHostedServer memories({.api_key = "mem0-key"});
  zelk::testing::EnvGuard env;
  env.set("MEM0_API_KEY", "mem0-key").unset("MEMORY_PROVIDER").unset("TIMEOUT_SEC");
  zelk_memory::MemoryManager manager({.host = memories.base_url()});
  run([&]() -> aio::Task<void> {
    co_await manager.add(kUser, kAgent, {.messages = std::vector{Message::user("I love green tea")}});
    auto found = co_await manager.search("green tea", {.user_id = kUser, .agent_id = kAgent});
    EXPECT_EQ(found.size(), 1u);
    co_await manager.aclose();
  });
}

}  // namespace
