// The in-process client's engine lifetime: each build is its own generation, released at most
// once, by the close of the loop that built it or by the direct clean-up; a failed build leaves
// nothing registered and the next operation builds again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/clients/mem0.hpp>
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_inference::Message;
using zelk_memory::clients::mem0::Mem0SDKClient;

constexpr std::string_view kCallbacksAttr = "_zelk_memory_mem0_sdk_cleanup_callbacks";

ValueMap engine_config(const zelk::testing::OpenAIModelServer& models, std::string llm_provider = "openai") {
  zelk::testing::register_fake_vector_store();
  return ValueMap{
      {"vector_store", ValueMap{{"provider", "fake"}, {"config", ValueMap{}}}},
      {"llm", ValueMap{{"provider", std::move(llm_provider)},
                       {"config", ValueMap{{"model", "test-model"},
                                           {"api_key", "test-key"},
                                           {"openai_base_url", models.base_url()}}}}},
      {"embedder", ValueMap{{"provider", "openai"},
                            {"config", ValueMap{{"model", "test-embedding"},
                                                {"api_key", "test-key"},
                                                {"embedding_dims", 64},
                                                {"openai_base_url", models.base_url()}}}}},
      {"history_db_path", ":memory:"},
  };
}

// Builds the client's engine on `loop` through an add; answers the engine's history store,
// which the engine's release closes.
std::shared_ptr<zelk::mem0::SQLiteManager> build_on(aio::EventLoop& loop, Mem0SDKClient& client) {
  auto kept = loop.run_until_complete(
      client.add("u1", "a1", {.messages = std::vector{Message::user("Likes tea")}, .infer = false}));
  EXPECT_EQ(kept.size(), 1u);
  auto engine = client.async_memory();
  if (!engine) throw std::logic_error("no engine was built");
  return engine->db();
}

bool released(const std::shared_ptr<zelk::mem0::SQLiteManager>& history) {
  try {
    history->get_history("any");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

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

}  // namespace
