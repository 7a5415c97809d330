// Semantic dedupe through MemoryManager's own client on the in-process engine (the library's
// Elasticsearch store on the test server, the engine's models on the model stand-in, whose
// embeddings of texts differing only in case are equal).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include "dedupe/semantic/job.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/chunks.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/maintenance_fakes.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;

TEST(DedupeInProcess, MergesDuplicatesThroughTheManagersClient) {
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
  MemoryManager manager(zelk_memory::memory_manager::MemoryManagerOptions{.config = builder.build()});
  auto client = zelk::testing::MemoryManagerTestAccess::client(manager);

  zelk::aio::EventLoop loop;
  loop.run_until_complete([&]() -> zelk::aio::Task<void> {
    co_await manager.add("alice", "tutor",
                         {.messages = std::vector{Message::user("I drink green tea"), Message::user("i drink GREEN tea"),
                                                  Message::user("I live in Berlin")},
                          .infer = false});
    // Bob stores the same text under another user, which puts it in a separate partition that must
    // survive.
    co_await manager.add("bob", "tutor", {.messages = std::vector{Message::user("I drink green tea")}, .infer = false});
    std::vector<zelk_core::Chunk> stored = co_await manager.list_memories({.user_id = "alice", .agent_id = "tutor"});
    auto bobs = co_await manager.list_memories({.user_id = "bob", .agent_id = "tutor"});
    stored.insert(stored.end(), bobs.begin(), bobs.end());
    // The scanner is seeded with the rows both users actually hold, so the job sees what the store
    // contains.
    auto scanner = std::make_shared<zelk::testing::InMemoryStoreScanner>(stored);

    // The job writes through the manager's own client, so the lists read afterwards show its
    // updates and deletes.
    zelk_memory::dedupe::semantic::SemanticMemoryDedupeJob job(client, scanner, nullptr, true);
    const auto result = co_await job.run({.lookback_days = 0});
    // Both partitions (alice to tutor, bob to tutor) are processed, and only alice's pair of case
    // variants merges.
    EXPECT_EQ(result.processed_targets, 2);
    EXPECT_EQ(result.merged_groups, 1);
    EXPECT_EQ(result.deleted_memories, 1);

    auto left = co_await manager.list_memories({.user_id = "alice", .agent_id = "tutor"});
    // Alice keeps one tea row and the Berlin row: three rows minus one deleted.
    EXPECT_EQ(left.size(), 2u);
    auto bob_left = co_await manager.list_memories({.user_id = "bob", .agent_id = "tutor"});
    EXPECT_EQ(bob_left.size(), 1u);
  }());
}

}  // namespace
