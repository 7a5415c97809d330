// The engine in this process as the frame's road: each request reaches the engine the client
// built, the history store is that engine's, and a released engine is reached no more.
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

#include "clients/engine_history_store.hpp"
#include "fixture.hpp"

namespace {

using namespace sdk_fixture;
namespace mem0_port = zelk_memory::clients::mem0;
using zelk::Json;

std::size_t row_count(const Json& answer) {
  const Json& rows = answer.is_object() ? answer.at("results") : answer;
  return rows.size();
}

TEST(SdkRoad, EachRequestReachesTheBuiltEngine) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  auto history = build_on(loop, client);  // "Likes tea" for u1 and a1
  std::shared_ptr<mem0_port::Road> road = client.client();
  ASSERT_NE(road, nullptr);
  const mem0_port::Caps caps = road->caps();
  EXPECT_TRUE(caps.get);
  EXPECT_FALSE(caps.rerank || caps.delete_all || caps.resend_text_on_update || caps.read_page_error);
  EXPECT_EQ(road->history_store(), history);
  auto handle = loop.run_until_complete(client.engine_history_store());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->sqlite, history);

  auto added = loop.run_until_complete(road->add_lane({.messages = {Json{{"role", "user"}, {"content", "Plays chess"}}},
                                                       .infer = false,
                                                       .metadata = Json{{"topic", "games"}},
                                                       .who = {.user_id = "u1", .agent_id = "a1"}}));
  ASSERT_EQ(row_count(added.value), 1u) << added.value.dump();
  const std::string id = added.value["results"][0]["id"];

  const Json scope{{"user_id", "u1"}};
  EXPECT_EQ(row_count(loop.run_until_complete(road->list_page({.page = 1, .page_size = 10, .filters = scope})).value),
            2u);
  // A later page is the window after the earlier ones.
  EXPECT_EQ(row_count(loop.run_until_complete(road->list_page({.page = 2, .page_size = 1, .filters = scope})).value),
            1u);
  EXPECT_EQ(row_count(loop.run_until_complete(road->list_page({.page = 3, .page_size = 1, .filters = scope})).value),
            0u);
  EXPECT_GE(row_count(loop.run_until_complete(road->search_memories({.query = "chess", .top_k = 5, .filters = scope})).value),
            1u);

  loop.run_until_complete(road->update_memory({.memory_id = id, .text = Json("Plays go")}));
  EXPECT_NE(loop.run_until_complete(road->get_memory(id)).dump().find("Plays go"), std::string::npos);

  // Each id is deleted on its own; one the engine does not know is reported, not thrown.
  Json deleted = loop.run_until_complete(road->delete_memories({Json(id), Json("no-such-memory")}));
  EXPECT_EQ(deleted["deleted"], 1);
  ASSERT_EQ(deleted["errors"].size(), 1u) << deleted.dump();
  EXPECT_EQ(deleted["errors"][0]["id"], "no-such-memory");
  EXPECT_EQ(row_count(loop.run_until_complete(road->list_page({.page = 1, .page_size = 10, .filters = scope})).value),
            1u);
  loop.close();

  // The closing loop released the engine: the road reaches none, and the client holds none.
  EXPECT_EQ(client.client(), nullptr);
  aio::EventLoop other;
  try {
    other.run_until_complete(road->get_memory(id));
    ADD_FAILURE() << "a released engine was reached";
  } catch (const zelk::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Mem0 SDK engine is not built");
  }
  other.close();
}

}  // namespace
