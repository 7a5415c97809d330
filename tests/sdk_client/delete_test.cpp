// The in-process delete: targets captured from the listing, the bulk road with its per-memory
// finalisers, the bounded per-id road, and what each reports.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include "clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include <zelk_testing/log_capture.hpp>

#include "fixture.hpp"

namespace {

using namespace sdk_fixture;
namespace sdk = zelk_memory::clients::mem0::sdk;
using zelk::Json;

// Records with no id, a null id or a blank id are skipped, and numeric ids and content become
// text. Only the first record for each exact id is kept, so ids that differ only in spaces stay
// distinct and three targets remain.
TEST(SdkDeleteTargets, CaptureUsableIdsOnceInFirstSeenOrder) {
  const std::vector<Json> records{
      Json{{"memory_id", " a "}, {"content", "first"}, {"metadata", {{"k", 1}}}, {"created_at", ""},
           {"user_id", "u1"}, {"agent_id", nullptr}, {"run_id", ""}},
      Json{{"content", "no id"}},
      Json{{"memory_id", nullptr}},
      Json{{"memory_id", "   "}},
      Json{{"memory_id", 7}, {"content", 5}, {"metadata", Json::array({1})}},
      Json{{"memory_id", " a "}, {"content", "second"}},
      Json{{"memory_id", "a"}, {"user_id", "u1"}, {"agent_id", "a1"}, {"run_id", "r1"}},
  };
  auto targets = sdk::build_unique_sdk_delete_targets(records);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].memory_id, " a ");  // blank test only: the id keeps its spaces
  EXPECT_EQ(targets[0].content, "first");
  // An empty created_at is kept as an empty string instead of being dropped.
  EXPECT_EQ(targets[0].created_at, std::optional<std::string>(""));
  EXPECT_EQ(targets[0].actor_id, std::nullopt);
  // Session filters take only non-empty ids, so the null agent_id and the empty run_id are left
  // out.
  EXPECT_EQ(targets[0].session_filters(), (Json{{"user_id", "u1"}}));
  // The deleted-record form holds only memory_id, content and metadata.
  EXPECT_EQ(targets[0].to_deleted_memory_record(),
            (Json{{"memory_id", " a "}, {"content", "first"}, {"metadata", {{"k", 1}}}}));
  EXPECT_EQ(targets[1].memory_id, "7");
  EXPECT_EQ(targets[1].content, "5");
  // Metadata that is an array is replaced by an empty object.
  EXPECT_EQ(targets[1].metadata, Json::object());
  // Comparing dump text also fixes the key order: user_id, agent_id, run_id.
  EXPECT_EQ(targets[2].session_filters().dump(), R"({"user_id":"u1","agent_id":"a1","run_id":"r1"})");

  // A record that is an array instead of an object raises AttributeError. Building one target from
  // a record with an empty id raises ValueError.
  EXPECT_THROW(sdk::build_unique_sdk_delete_targets({Json::array({"not a record"})}), zelk::AttributeError);
  EXPECT_THROW(sdk::SDKDeleteTarget::from_memory_record(Json{{"memory_id", ""}}), zelk::ValueError);
}

// Bulk delete needs all three surfaces. Without delete_many the store quietly takes the per-id
// road. With delete_many but a gap elsewhere, the probe refuses and warns, naming every missing
// surface comma-separated in a fixed order.
TEST(SdkBulkDeleteProbe, EverySurfaceMustBeOfferedAndEachGapIsNamed) {
  const std::string prefix = "SDK bulk delete is unavailable because required runtime surfaces are incompatible: ";
  struct Case {
    sdk::BulkDeleteSurfaces surfaces;
    bool expected;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {{.delete_many = true, .add_history = true, .entity_store_removal = true}, true, {}},
      // An ordinary store: the per-id road serves it, nothing to say.
      {{.delete_many = false, .add_history = true, .entity_store_removal = true}, false, {}},
      {{}, false, {}},
      {{.delete_many = true, .add_history = false, .entity_store_removal = true}, false, {prefix + "db.add_history"}},
      {{.delete_many = true, .add_history = true, .entity_store_removal = false},
       false,
       {prefix + "_remove_memory_from_entity_store"}},
      {{.delete_many = true}, false, {prefix + "db.add_history, _remove_memory_from_entity_store"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh capture for each case means only that case's warnings are compared.
    zelk::testing::LogCapture logs;
    EXPECT_EQ(sdk::_supports_sdk_bulk_delete(cases[i].surfaces), cases[i].expected) << "case " << i;
    EXPECT_EQ(logs.messages("WARNING"), cases[i].warnings) << "case " << i;
  }
  // Nothing is remembered: every probe of a store with a gap warns again.
  zelk::testing::LogCapture logs;
  // Two probes of the same incomplete surfaces give two warnings.
  for (int i = 0; i < 2; ++i) sdk::_supports_sdk_bulk_delete({.delete_many = true, .entity_store_removal = true});
  EXPECT_EQ(logs.messages("WARNING").size(), 2u);

  // What built engines offer: the store's own capability decides; the history store and the
  // entity-link clean-up are always there.
  zelk::testing::OpenAIModelServer models;
  // For built engines, delete_many follows the store's bulk setting, while the other two surfaces
  // are offered either way.
  for (bool bulk : {true, false}) {
    auto engine = zelk::mem0::AsyncMemory::from_config(engine_config(models, "openai", ValueMap{{"bulk", bulk}}));
    const sdk::BulkDeleteSurfaces offered = sdk::_bulk_delete_surfaces(*engine);
    EXPECT_EQ(offered.delete_many, bulk);
    EXPECT_TRUE(offered.add_history);
    EXPECT_TRUE(offered.entity_store_removal);
  }
}

// Which road a delete takes and what it reports.
struct DeleteCase {
  std::string name;
  bool bulk_store;
  // How many of the three seeded memories to delete, taken from the front.
  std::size_t ids;
  // Makes every delete_many call on the fake store throw.
  bool bulk_fails;
  std::vector<std::string> expected_ops;  // store operations of the delete
  // How many deleted memories the call returns.
  std::size_t expected_reported;
};

class SdkDelete : public ::testing::TestWithParam<DeleteCase> {};

// Seeds three memories and deletes the first ids of them. It then compares the store operations
// that ran after seeding, and the count of memories reported.
TEST_P(SdkDelete, TakesItsRoadAndReportsWhatCompleted) {
  const DeleteCase& c = GetParam();
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models, "openai", ValueMap{{"bulk", c.bulk_store}})});
  aio::EventLoop loop;
  auto kept = loop.run_until_complete(client.add(
      "u1", "a1",
      {.messages = std::vector{Message::user("Likes tea"), Message::user("Has a cat"), Message::user("Lives in Rome")},
       .infer = false}));
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.ids; ++i) ids.push_back(kept[i].id);
  auto& store = zelk::testing::FakeVectorStore::of(*client.async_memory());
  if (c.bulk_fails)
    store.set_fault([](const std::string& op) {
      if (op == "delete_many") throw zelk::RuntimeError("connection reset");
    });
  // Calls recorded during seeding are skipped, so only the delete's own operations are compared.
  const std::size_t calls_before = store.calls().size();

  auto deleted = loop.run_until_complete(client.delete_({.memory_ids = ids, .user_id = "u1", .agent_id = "a1"}));
  EXPECT_EQ(deleted.size(), c.expected_reported);

  std::vector<std::string> ops;
  auto calls = store.calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    const std::string op = calls[i]["op"];
    // Operations other than delete and delete_many are ignored.
    if (op == "delete_many" || op == "delete") ops.push_back(op);
  }
  EXPECT_EQ(ops, c.expected_ops);
  // Whichever road completed it, a deleted memory has its DELETE history row.
  for (const auto& chunk : deleted) {
    auto history = loop.run_until_complete(client.async_memory()->history(chunk.id));
    EXPECT_EQ(history.back()["event"], "DELETE");
  }
  loop.close();
}

// A single id takes the per-id road even on a bulk-capable store. A failed bulk call is neither
// retried per id nor reported.
INSTANTIATE_TEST_SUITE_P(
    Roads, SdkDelete,
    ::testing::Values(DeleteCase{"BulkForSeveral", true, 2, false, {"delete_many"}, 2},
                      DeleteCase{"PerIdWithoutBulkSurface", false, 2, false, {"delete", "delete"}, 2},
                      DeleteCase{"PerIdForOne", true, 1, false, {"delete"}, 1},
                      // Deletes may have been applied: no retry, nothing reported.
                      DeleteCase{"FailedBulkIsNotRetried", true, 3, true, {"delete_many"}, 0}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Each test gets its own model server, bulk-capable client, event loop and three seeded memories.
// Members are built in declaration order, so models exists before client is configured from it.
struct BulkFixture {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client{{.config = engine_config(models, "openai", ValueMap{{"bulk", true}})}};
  aio::EventLoop loop;
  std::vector<std::string> ids;

  BulkFixture() {
    auto kept = loop.run_until_complete(client.add(
        "u1", "a1",
        {.messages = std::vector{Message::user("Likes tea"), Message::user("Has a cat"), Message::user("Lives in Rome")},
         .infer = false}));
    for (const auto& chunk : kept) ids.push_back(chunk.id);
  }
  // The loop is closed when each test ends.
  ~BulkFixture() { loop.close(); }

  // Deletes every seeded id and returns the reported ids as a set, so their order does not matter.
  std::set<std::string> delete_all() {
    auto deleted = loop.run_until_complete(client.delete_({.memory_ids = ids, .user_id = "u1", .agent_id = "a1"}));
    std::set<std::string> out;
    for (const auto& chunk : deleted) out.insert(chunk.id);
    return out;
  }
};

// A partial bulk error splits the ids into acknowledged and ambiguous. Only the acknowledged ids
// are reported, and the ambiguous one gets no DELETE history row.
TEST(SdkBulkDelete, OnlyAcknowledgedIdsAreFinalisedAndAFailedBulkIsNotRetried) {
  BulkFixture f;
  ASSERT_EQ(f.ids.size(), 3u);
  zelk::testing::LogCapture logs;
  auto& store = zelk::testing::FakeVectorStore::of(*f.client.async_memory());
  const std::set<std::string> acknowledged{f.ids[0], f.ids[2]};
  store.set_fault([&](const std::string& op) {
    if (op == "delete_many")
      throw sdk::PartialBulkDeleteError("Elasticsearch bulk delete batch 2 did not return a trustworthy response",
                                        acknowledged, {f.ids[1]});
  });
  EXPECT_EQ(f.delete_all(), acknowledged);
  EXPECT_TRUE(logs.contains("WARNING",
                            "SDK bulk delete stopped after an ambiguous batch; acknowledged_count=2 ambiguous_count=1"));
  EXPECT_TRUE(logs.contains(
      "WARNING", "[delete] SDK delete did not complete all targets: completed_count=2 target_count=3 incomplete_count=1"));
  auto ambiguous_history = f.loop.run_until_complete(f.client.async_memory()->history(f.ids[1]));
  EXPECT_NE(ambiguous_history.back()["event"], "DELETE");

  // The second round tries the same ids again. The bulk call throws a plain error, nothing is
  // reported, and no per-id delete follows.
  logs.clear();
  store.set_fault([](const std::string& op) {
    if (op == "delete_many") throw zelk::RuntimeError("connection reset by peer, memory text: Likes tea");
  });
  EXPECT_TRUE(f.delete_all().empty());
  // The kind only: neither the error's text nor memory content reaches the log.
  EXPECT_TRUE(logs.contains("WARNING", "SDK bulk delete failed before a trustworthy response: RuntimeError"));
  // The last store operation is delete_many, which shows no per-id retry ran after the failure.
  EXPECT_EQ(store.calls().back()["op"], "delete_many");
}

// Closing the engine's history database makes every DELETE history write fail. So no memory is
// reported, and the entity links listed before the delete stay as they were.
TEST(SdkBulkDelete, AMemoryWhoseHistoryRowFailsIsNotReportedAndKeepsItsEntityLinks) {
  BulkFixture f;
  zelk::testing::LogCapture logs;
  auto engine = f.client.async_memory();
  const Json session{{"user_id", "u1"}, {"agent_id", "a1"}};
  // The links are read before the delete so they can be compared afterwards.
  const auto linked_before = engine->_entity_store_memory_ids(session);
  engine->db()->close();
  EXPECT_TRUE(f.delete_all().empty());
  for (const auto& id : f.ids)
    EXPECT_TRUE(logs.contains("WARNING", "Failed to write DELETE history for memory_id=" + id + ": RuntimeError"))
        << ::testing::PrintToString(logs.messages());
  EXPECT_EQ(engine->_entity_store_memory_ids(session), linked_before);
}

// Entity clean-up is awaited and throws for one id. That memory is left out of the report, yet its
// DELETE history row is still written.
TEST(SdkBulkDelete, AMemoryWhoseEntityLinksStayIsNotReportedButKeepsItsHistoryRow) {
  // The failing id is held in a shared string so it can be filled in after the fixture creates the
  // ids, since the fault callback is installed before the fixture exists.
  auto failing = std::make_shared<std::string>();
  // Entity clean-ups that finish later (awaited) and one that fails.
  zelk::mem0::ScopedEngineSwitches switches({.entity_removal_awaitable = true,
                                             .entity_removal_fault = [failing](const std::string& memory_id) {
                                               if (memory_id == *failing) throw zelk::RuntimeError("index locked");
                                             }});
  BulkFixture f;
  ASSERT_EQ(f.ids.size(), 3u);
  *failing = f.ids[1];
  zelk::testing::LogCapture logs;
  EXPECT_EQ(f.delete_all(), (std::set<std::string>{f.ids[0], f.ids[2]}));
  EXPECT_TRUE(logs.contains("WARNING", "Failed to clean entity links for memory_id=" + f.ids[1] + ": RuntimeError"))
      << ::testing::PrintToString(logs.messages("WARNING"));
  auto history = f.loop.run_until_complete(f.client.async_memory()->history(f.ids[1]));
  EXPECT_EQ(history.back()["event"], "DELETE");
  EXPECT_EQ(history.back()["role"], "user");  // captured from the listing before the delete
}

}  // namespace
