// The in-process client's engine lifetime: each build is its own generation, released at most
// once, by the close of the loop that built it or by the direct clean-up; a failed build leaves
// nothing registered and the next operation builds again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk_testing/log_capture.hpp>

#include "fixture.hpp"

namespace {

using namespace sdk_fixture;

TEST(SdkClientLifecycle, EveryEngineIsReleasedOnceByItsOwnLoopOrTheDirectCleanUp) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  EXPECT_EQ(client.async_memory(), nullptr);

  // Generation 1 on loop A, released directly (as the maintenance runtime does).
  aio::EventLoop a;
  auto first = build_on(a, client);
  ASSERT_FALSE(released(first));
  a.run_until_complete(client._cleanup_runtime_resources());
  EXPECT_TRUE(released(first));
  EXPECT_EQ(client.async_memory(), nullptr);
  EXPECT_EQ(client.async_memory(), nullptr);

  // Generation 2 on loop B. Closing A must not touch it: A's registration belonged to the
  // released generation.
  aio::EventLoop b;
  auto second = build_on(b, client);
  ASSERT_FALSE(released(second));
  a.close();
  EXPECT_FALSE(released(second));
  EXPECT_EQ(client.async_memory()->db(), second);

  // B's close releases generation 2; a direct clean-up afterwards finds nothing to do.
  b.close();
  EXPECT_TRUE(released(second));
  aio::EventLoop c;
  c.run_until_complete(client._cleanup_runtime_resources());

  // Generation 3 on loop C is registered on C (the flags were re-armed by the build).
  auto third = build_on(c, client);
  ASSERT_FALSE(released(third));
  c.close();
  EXPECT_TRUE(released(third));
  EXPECT_EQ(client.async_memory(), nullptr);
}

TEST(SdkClientLifecycle, AFailedBuildRegistersNothingAndTheNextOperationBuildsAgain) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient broken({.config = engine_config(models, "no-such-provider")});
  aio::EventLoop loop;
  // The unsupported provider is a handled error: the operation answers its fallback.
  auto kept = loop.run_until_complete(
      broken.add("u1", "a1", {.messages = std::vector{Message::user("Likes tea")}, .infer = false}));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(broken.async_memory(), nullptr);
  EXPECT_EQ(loop.attribute(kCallbacksAttr), nullptr);

  // A healthy client on the same loop still builds: the failed build left its patches alone.
  Mem0SDKClient healthy({.config = engine_config(models)});
  EXPECT_NE(build_on(loop, healthy), nullptr);
  loop.close();
  EXPECT_EQ(healthy.async_memory(), nullptr);
}

// Loop-bound resources of the engine's graph: a store client behind the vector store.
std::shared_ptr<Node> attach_store_client(Mem0SDKClient& client, std::string name, std::shared_ptr<Journal> journal) {
  auto store_client = std::make_shared<Node>(std::move(name), std::move(journal), "StoreClient");
  store_client->release = Hook::awaitable;
  store_client->close = Hook::awaitable;
  zelk::testing::FakeVectorStore::of(*client.async_memory()).set_client_link(Value(store_client));
  return store_client;
}

TEST(SdkClientLifecycle, LoopCloseRunsEachEnginesGraphHooksOnceReleaseOnTheBackgroundLoopThenClose) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient one({.config = engine_config(models)});
  Mem0SDKClient two({.config = engine_config(models)});
  auto journal = std::make_shared<Journal>();
  aio::EventLoop loop;
  build_on(loop, one);
  build_on(loop, two);
  attach_store_client(one, "one", journal);
  attach_store_client(two, "two", journal);
  loop.close();
  const std::vector<std::string> expected{"one.release_resources@zelk-memory-mem0-runtime-loop", "one.close@main",
                                          "two.release_resources@zelk-memory-mem0-runtime-loop", "two.close@main"};
  EXPECT_EQ(journal->events, expected);
  EXPECT_EQ(one.async_memory(), nullptr);
  EXPECT_EQ(two.async_memory(), nullptr);

  // The maintenance runtime's direct clean-up afterwards finds nothing left to release.
  aio::EventLoop other;
  other.run_until_complete(one._cleanup_runtime_resources());
  other.close();
  EXPECT_EQ(journal->events, expected);
}

TEST(SdkClientLifecycle, ClosingOneLoopLeavesTheEngineToOperationsOfOtherLoopsUntilTheyLetGo) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  auto journal = std::make_shared<Journal>();
  aio::EventLoop a;
  auto first = build_on(a, client);
  attach_store_client(client, "store", journal);
  // What an operation running on another loop holds while it uses the engine.
  auto in_use = client.async_memory();
  a.close();
  EXPECT_FALSE(released(first));
  EXPECT_TRUE(journal->events.empty());

  aio::EventLoop b;
  auto answer = b.run_until_complete(in_use->add(zelk::Json::array({{{"role", "user"}, {"content", "Likes jam"}}}),
                                                 {.user_id = "u1", .infer = false}));
  EXPECT_EQ(answer["results"].size(), 1u);
  // A later operation on a live loop builds an engine of its own and works on.
  EXPECT_EQ(build_on(b, client) == first, false);

  in_use.reset();
  EXPECT_TRUE(released(first));
  const std::vector<std::string> closed{"store.release_resources@zelk-memory-mem0-runtime-loop",
                                        "store.close@zelk-memory-mem0-runtime-loop"};
  EXPECT_EQ(journal->events, closed);
  b.close();
  EXPECT_EQ(journal->events, closed);
}

TEST(SdkClientLifecycle, AFailedWalkIsLoggedTheEngineIsDroppedAndTheNextLoopBuildsAgain) {
  zelk::testing::LogCapture logs;
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  build_on(loop, client);
  auto broken = node("broken");
  broken->failing_links["client"] = [] { throw zelk::ValueError("bad property"); };
  zelk::testing::FakeVectorStore::of(*client.async_memory()).set_client_link(Value(broken));
  loop.close();
  EXPECT_TRUE(logs.contains("WARNING", "Mem0 SDK runtime cleanup failed during loop shutdown: bad property"))
      << ::testing::PrintToString(logs.messages());
  // Kept, the engine would stay bound to the closed loop and later operations would fail.
  EXPECT_EQ(client.async_memory(), nullptr);

  aio::EventLoop next;
  auto history = build_on(next, client);
  next.close();
  EXPECT_TRUE(released(history));
}

TEST(SdkClientLifecycle, ClosingARunningLoopSkipsTheCleanUpUntilTheLoopIsClosedForReal) {
  zelk::testing::LogCapture logs;
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  auto history = build_on(loop, client);
  loop.run_until_complete([&]() -> aio::Task<void> {
    EXPECT_THROW(loop.close(), zelk::RuntimeError);
    co_return;
  }());
  EXPECT_TRUE(logs.contains("WARNING",
                            "Skipping Mem0 SDK runtime cleanup during loop.close because the loop is still running"));
  EXPECT_FALSE(released(history));
  loop.close();
  EXPECT_TRUE(released(history));
}

TEST(SdkClientLifecycle, HandsTheRerankerTheBackgroundLoopRunnerBeforeAnyBuild) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  auto runner = client.get_retrieval_reranker_awaitable_runner();
  ASSERT_TRUE(runner.has_value());
  std::string where;
  (*runner)([](std::string* where) -> aio::Task<void> {
    *where = aio::current_thread_name();
    co_return;
  }(&where));
  EXPECT_EQ(where, "zelk-memory-mem0-runtime-loop");
  EXPECT_EQ(client.async_memory(), nullptr);
}

}  // namespace
