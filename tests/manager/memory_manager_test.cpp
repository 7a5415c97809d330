// MemoryManager: construction roads, routing of the six operations, retrieval bookkeeping,
// the reranking search switch, the deprecation warning, and release on aclose or destruction.
#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include "clients/mem0/http/mem0_client.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/hostile_json.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/warning_capture.hpp>

namespace {

using namespace manager_test;
using Access = zelk::testing::MemoryManagerTestAccess;
using zelk_memory::clients::ScopeSet;
using zelk_memory::enums::MemoryScope;
using zelk_memory::memory_manager::MemoryManager;
using zelk_memory::memory_manager::MemoryManagerOptions;

zelk::ValueMap similarity_section(std::shared_ptr<zelk_inference::BaseEMInvoker> invoker) {
  return zelk::ValueMap{{"provider", "zelk_retrieval_similarity"},
                        {"config", zelk::ValueMap{{"em_invoker", std::move(invoker)}}}};
}

class ManagerTest : public ::testing::Test {
 protected:
  ManualDelay delay_;
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
};

TEST_F(ManagerTest, WritesDropTheReservedMetadataKeyAndEveryOperationGoesToTheClient) {
  auto manager = Access::with_client(client_);
  client_->add_answer = {chunk("m1", "likes tea")};
  client_->list_answer = {chunk("m2", "listed")};
  client_->delete_answer = {chunk("m3", "deleted")};
  client_->update_answer = chunk("m1", "likes green tea");
  const zelk::Json caller_metadata{{"retrieved_at", "2025-01-01T00:00:00.000Z"}, {"topic", "drinks"}};

  run([&]() -> aio::Task<void> {
    auto added = co_await manager->add("u1", "a1",
                                       {.messages = std::vector{zelk_inference::Message::user("I like tea")},
                                        .scopes = ScopeSet{MemoryScope::ASSISTANT},
                                        .metadata = caller_metadata,
                                        .infer = false,
                                        .is_important = true});
    EXPECT_EQ(added, client_->add_answer);
    EXPECT_EQ(client_->texts.back(), "u1/a1");
    EXPECT_EQ(client_->last_add->metadata, (zelk::Json{{"topic", "drinks"}}));
    EXPECT_EQ(client_->last_add->messages->at(0).text(), "I like tea");
    EXPECT_EQ(client_->last_add->scopes, ScopeSet{MemoryScope::ASSISTANT});
    EXPECT_FALSE(client_->last_add->infer);
    EXPECT_TRUE(client_->last_add->is_important);

    co_await manager->add("u1", "a1");
    EXPECT_FALSE(client_->last_add->metadata);  // none stays none
    EXPECT_FALSE(client_->last_add->scopes);    // the client picks its default

    auto updated = co_await manager->update("m1", {.metadata = caller_metadata});
    EXPECT_EQ(updated, client_->update_answer);
    EXPECT_EQ(client_->last_update->metadata, (zelk::Json{{"topic", "drinks"}}));
    EXPECT_FALSE(client_->last_update->new_content);
    EXPECT_FALSE(client_->last_update->is_important);

    // Filters are passed on as given, the reserved key included.
    auto listed = co_await manager->list_memories({.user_id = "u1", .metadata = caller_metadata, .keywords = "tea",
                                                   .page = 2, .page_size = 5});
    EXPECT_EQ(listed, client_->list_answer);
    EXPECT_EQ(client_->last_list->metadata, caller_metadata);
    EXPECT_EQ(client_->last_list->page, 2);

    auto deleted = co_await manager->delete_({.memory_ids = std::vector<std::string>{"m3"}, .metadata = caller_metadata});
    EXPECT_EQ(deleted, client_->delete_answer);
    EXPECT_EQ(client_->last_delete->memory_ids, std::vector<std::string>{"m3"});
    EXPECT_EQ(client_->last_delete->metadata, caller_metadata);
    EXPECT_FALSE(client_->last_delete->scopes);

    deleted = co_await manager->delete_by_user_query("tea", {.threshold = std::nullopt, .top_k = 3});
    EXPECT_EQ(client_->texts.back(), "tea");
    EXPECT_FALSE(client_->last_delete_by_query->threshold);
    EXPECT_EQ(client_->last_delete_by_query->top_k, 3);
  });
  EXPECT_EQ(caller_metadata.size(), 2u);  // the caller's map is untouched
  EXPECT_EQ(client_->calls, (std::vector<std::string>{"add", "add", "update", "list_memories", "delete",
                                                     "delete_by_user_query"}));
}

TEST_F(ManagerTest, SearchHandsTheVectorMemoriesToTheBatcherAndAnswersUnchanged) {
  auto manager = Access::with_client(client_);
  auto& batcher = Access::batcher(*manager);
  client_->search_answer = {vector_memory("v1"), chunk("g1", "graph fact"), vector_memory("v2", "x", "assistant"),
                           vector_memory("v1")};
  run([&]() -> aio::Task<void> {
    auto found = co_await manager->search("tea", {.user_id = "u1", .scopes = ScopeSet{MemoryScope::USER},
                                                  .threshold = std::nullopt, .top_k = 4,
                                                  .include_important = true, .rerank = true});
    EXPECT_EQ(found, client_->search_answer);
    // Without a reranking search the client gets the caller's arguments, rerank included.
    EXPECT_EQ(client_->last_search->top_k, 4);
    EXPECT_FALSE(client_->last_search->threshold);
    EXPECT_TRUE(client_->last_search->include_important);
    EXPECT_TRUE(client_->last_search->rerank);
    EXPECT_EQ(batcher.pending_memory_ids(), (std::vector<std::string>{"v1", "v2"}));
    delay_.open();
    co_await batcher.flush_task()->join();
  });
  ASSERT_EQ(client_->touches.size(), 1u);
  EXPECT_EQ(client_->touches[0].memory_ids, (std::vector<std::string>{"v1", "v2"}));
}

// A host that runs its own io_context and co_spawns the search gets the retrieval bookkeeping
// too: the flush task runs on the host's io_context.
TEST_F(ManagerTest, SearchOnAHostRunIoContextStillRecordsRetrievals) {
  auto manager = Access::with_client(client_);
  client_->search_answer = {vector_memory("v1")};
  delay_.open();
  boost::asio::io_context context;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      context,
      [&]() -> aio::Task<void> {
        auto found = co_await manager->search("tea", {.user_id = "u1"});
        EXPECT_EQ(found, client_->search_answer);
        auto flush = Access::batcher(*manager).flush_task();
        EXPECT_TRUE(flush);
        if (flush) co_await flush->join();
      },
      [&](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_EQ(client_->touches.size(), 1u);
  EXPECT_EQ(client_->touches[0].memory_ids, (std::vector<std::string>{"v1"}));
}

TEST_F(ManagerTest, ASearchThatFailsOrFindsNothingRecordsNothing) {
  auto manager = Access::with_client(client_);
  run([&]() -> aio::Task<void> {
    EXPECT_TRUE((co_await manager->search("tea", {.user_id = "u1"})).empty());
    client_->search_failure = [] { throw zelk::ValueError("bad filter"); };
    bool raised = false;
    try {
      co_await manager->search("tea", {.user_id = "u1"});
    } catch (const zelk::ValueError&) {
      raised = true;
    }
    EXPECT_TRUE(raised);
  });
  EXPECT_FALSE(Access::batcher(*manager).flush_task());
  EXPECT_TRUE(Access::batcher(*manager).pending_memory_ids().empty());
}

TEST_F(ManagerTest, BuildsTheRerankingSearchOnlyForTheSimilarityReranker) {
  auto invoker = std::make_shared<TableEMInvoker>();
  using zelk_memory::builder::memory_manager::MemoryManagerConfig;
  struct Case {
    const char* name;
    zelk_memory::backends::MemoryConfigInput config;
    bool built;
  } cases[] = {
      {"none", zelk::Value(), false},
      {"empty map", zelk::ValueMap{}, false},
      {"reranker not a map", zelk::ValueMap{{"reranker", "zelk_retrieval_similarity"}}, false},
      {"other provider", zelk::ValueMap{{"reranker", zelk::ValueMap{{"provider", "llm_reranker"}}}}, false},
      {"map", zelk::ValueMap{{"reranker", similarity_section(invoker)}}, true},
      {"config object", std::make_shared<const MemoryManagerConfig>(zelk::ValueMap{{"reranker", similarity_section(invoker)}}), true},
      {"config object without", std::make_shared<const MemoryManagerConfig>(zelk::ValueMap{}), false},
  };
  for (const auto& c : cases) {
    auto fresh = std::make_shared<RecordingClient>();
    auto manager = Access::with_client(fresh, {.config = c.config});
    EXPECT_EQ(Access::reranking_search(*manager) != nullptr, c.built) << c.name;
    EXPECT_EQ(fresh->runner_requests, c.built ? 1 : 0) << c.name;  // asked only for a section
  }
  zelk::ValueMap malformed{{"reranker", zelk::ValueMap{{"provider", "zelk_retrieval_similarity"}, {"config", zelk::ValueMap{}}}}};
  EXPECT_THROW(Access::with_client(client_, {.config = malformed}), zelk::ValueError);
}

TEST_F(ManagerTest, SearchGoesThroughTheRerankingSearchWithTheManagersClient) {
  auto invoker = std::make_shared<TableEMInvoker>();
  invoker->vectors = {{"tea", {1, 0}}, {"coffee", {0, 1}}, {"green tea", {1, 0.1}}};
  auto manager = Access::with_client(client_, {.config = zelk::ValueMap{{"reranker", similarity_section(invoker)}}});
  client_->search_answer = {vector_memory("c", "coffee"), vector_memory("g", "green tea")};
  run([&]() -> aio::Task<void> {
    auto found = co_await manager->search("tea", {.user_id = "u1", .top_k = 5, .rerank = true});
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"g", "c"}));
    EXPECT_EQ(client_->last_search->top_k, 10);
    EXPECT_FALSE(client_->last_search->rerank);
    EXPECT_EQ(Access::batcher(*manager).pending_memory_ids(), (std::vector<std::string>{"g", "c"}));
    delay_.open();
    co_await Access::batcher(*manager).flush_task()->join();
  });
}

TEST_F(ManagerTest, CallerMetadataTooDeepOrNotFiniteIsRefusedBeforeTheClientIsCalled) {
  auto invoker = std::make_shared<TableEMInvoker>();
  auto manager = Access::with_client(client_, {.config = zelk::ValueMap{{"reranker", similarity_section(invoker)}}});
  for (bool deep : {true, false}) {
    // Copying a tree nested this deep would recurse past the stack: nothing may copy it.
    auto metadata = [&] { return deep ? zelk::testing::deep_json(100000) : zelk::Json{{"score", NAN}}; };
    const std::string message = deep ? "metadata nest deeper than 256 levels" : "metadata hold nan, which JSON cannot carry";
    const std::function<aio::Task<void>()> calls[] = {
        [&]() -> aio::Task<void> { co_await manager->add("u1", "a1", {.metadata = metadata()}); },
        [&]() -> aio::Task<void> { co_await manager->search("tea", {.user_id = "u1", .metadata = metadata(), .rerank = true}); },
        [&]() -> aio::Task<void> { co_await manager->list_memories({.user_id = "u1", .metadata = metadata()}); },
        [&]() -> aio::Task<void> { co_await manager->delete_({.user_id = "u1", .metadata = metadata()}); },
        [&]() -> aio::Task<void> { co_await manager->delete_by_user_query("tea", {.user_id = "u1", .metadata = metadata()}); },
        [&]() -> aio::Task<void> { co_await manager->update("m1", {.metadata = metadata()}); },
    };
    for (const auto& call : calls) {
      try {
        run(call);
        ADD_FAILURE() << "accepted; expected " << message;
      } catch (const zelk::ValueError& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
    }
  }
  EXPECT_TRUE(client_->calls.empty());
}

TEST_F(ManagerTest, TheDeprecatedFlagOnlyWarnsOncePerProcess) {
  zelk::testing::WarningCapture warnings;
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    Access::with_client(client_, {.use_knowledge_graph = flag});
  }
  ASSERT_EQ(warnings.warnings().size(), 1u);
  EXPECT_EQ(warnings.warnings()[0].category, "DeprecationWarning");
  EXPECT_EQ(warnings.warnings()[0].message,
            "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now derived from `config`.");
}

TEST(MemoryManager, BuildsItsClientFromTheEnvironmentWithoutAConfiguration) {
  zelk::testing::EnvGuard env;
  env.unset("MEMORY_PROVIDER").unset("TIMEOUT_SEC").unset("MEM0_API_KEY");
  {
    zelk::testing::WarningCapture warnings;
    // The warning comes first, so it is issued although construction then fails.
    try {
      MemoryManager manager({.use_knowledge_graph = true});
      ADD_FAILURE() << "construction without any key must fail";
    } catch (const zelk::RuntimeError& error) {
      EXPECT_STREQ(error.what(), "Missing API key for mem0. Set MEM0_API_KEY (preferred).");
    }
    EXPECT_EQ(warnings.warnings().size(), 1u);
  }
  env.set("MEM0_API_KEY", "env-key");
  for (zelk_memory::backends::MemoryConfigInput config : {zelk_memory::backends::MemoryConfigInput(zelk::Value()),
                                                          zelk_memory::backends::MemoryConfigInput(zelk::ValueMap{})}) {
    MemoryManager manager({.host = "http://127.0.0.1:9", .config = config});
    auto http_client = std::dynamic_pointer_cast<zelk_memory::clients::mem0::http::Mem0Client>(Access::client(manager));
    ASSERT_TRUE(http_client);
    EXPECT_EQ(http_client->api_key, "env-key");
    EXPECT_EQ(http_client->host, "http://127.0.0.1:9");
  }
}

TEST_F(ManagerTest, AcloseStopsBookkeepingOnceAndLeavesTheOperationsWorking) {
  auto manager = Access::with_client(client_);
  client_->search_answer = {vector_memory("v1")};
  run([&]() -> aio::Task<void> {
    co_await manager->search("tea", {.user_id = "u1"});
    auto task = *Access::batcher(*manager).flush_task();
    co_await manager->aclose();
    EXPECT_TRUE(task.cancelled());
    EXPECT_TRUE(Access::batcher(*manager).closed());
    EXPECT_FALSE(Access::batcher_finalizer(*manager).alive());
    co_await manager->aclose();  // a second call finds nothing to do

    EXPECT_EQ((co_await manager->search("tea", {.user_id = "u1"})).size(), 1u);
    co_await manager->list_memories({.user_id = "u1"});
    EXPECT_TRUE(Access::batcher(*manager).pending_memory_ids().empty());
    EXPECT_FALSE(Access::batcher(*manager).flush_task());
  });
  EXPECT_TRUE(client_->touches.empty());
  EXPECT_EQ(client_->calls, (std::vector<std::string>{"search", "search", "list_memories"}));
}

TEST_F(ManagerTest, DestroyingTheManagerCancelsPendingBookkeeping) {
  std::weak_ptr<RecordingClient> watched = client_;
  run([&]() -> aio::Task<void> {
    auto manager = Access::with_client(std::exchange(client_, nullptr));
    std::static_pointer_cast<RecordingClient>(Access::client(*manager))->search_answer = {vector_memory("v1")};
    co_await manager->search("tea", {.user_id = "u1"});
    auto task = *Access::batcher(*manager).flush_task();
    manager.reset();
    co_await turns();
    EXPECT_TRUE(task.cancelled());
  });
  // Nothing left running holds the client.
  EXPECT_TRUE(watched.expired());
}

// A search still waiting on the client when the manager goes answers all the same; the manager
// ran its hooks as it went, so the search records nothing, and nothing holds the client after.
TEST_F(ManagerTest, ASearchPendingWhenTheManagerGoesAnswersAndRecordsNothing) {
  struct WaitingClient : RecordingClient {
    std::shared_ptr<aio::AsyncMutex> gate = std::make_shared<aio::AsyncMutex>();
    aio::Task<std::vector<Chunk>> search(std::string query, SearchOptions options) override {
      co_await gated_wait(gate);
      co_return co_await RecordingClient::search(std::move(query), std::move(options));
    }
  };
  auto client = std::make_shared<WaitingClient>();
  client->search_answer = {vector_memory("v1")};
  ASSERT_TRUE(client->gate->try_lock());
  const auto gate = client->gate;
  std::weak_ptr<RecordingClient> watched = client;
  auto manager = Access::with_client(std::exchange(client, nullptr));

  aio::EventLoop loop;
  auto found = loop.create_task(manager->search("tea", {.user_id = "u1"}));
  loop.run_until_complete(turns());  // the search waits at the client's gate
  manager.reset();
  EXPECT_FALSE(watched.expired());
  gate->unlock();
  EXPECT_EQ(ids_of(loop.run_until_complete(found.join())), std::vector<std::string>{"v1"});
  delay_.open();
  loop.run_until_complete(turns());
  EXPECT_TRUE(delay_.requested().empty());  // no flush was scheduled
  EXPECT_TRUE(watched.expired());
}

}  // namespace
