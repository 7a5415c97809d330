// The in-process add: one engine add per scope lane (the assistant lane with the identities
// exchanged), the prompt rule, and the verbatim assistant fallback when extraction keeps nothing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <zelk/json.hpp>
#include "clients/mem0/sdk/detail/sdk_add_lanes.hpp"

#include <zelk_testing/log_capture.hpp>

#include "fixture.hpp"

namespace {

using namespace sdk_fixture;
namespace lanes = zelk_memory::clients::mem0::sdk::detail;
namespace mem0_port = zelk_memory::clients::mem0;
using zelk::Json;
using zelk_memory::enums::MemoryScope;

// Lane splitting keeps system turns on both lanes, plus only turns whose role is exactly user or
// assistant. A bare string, a capitalised role, a missing role and a non-string role all drop out.
TEST(SdkAddLanes, SplitMessagesAndSwapTheAssistantIdentity) {
  const Json s{{"role", "system"}, {"content", "S"}};
  const Json u1{{"role", "user"}, {"content", "U1"}};
  const Json a1{{"role", "assistant"}, {"content", "A1"}};
  const Json u2{{"role", "user"}, {"content", "U2"}};
  const std::vector<Json> odd{s, u1, a1, "text", Json{{"role", "User"}}, Json{{"content", "no role"}},
                              Json{{"role", Json::array({"user"})}}, u2};
  EXPECT_EQ(lanes::_sdk_add_messages_for_scope(MemoryScope::USER, odd), (std::vector<Json>{s, u1, u2}));
  EXPECT_EQ(lanes::_sdk_add_messages_for_scope(MemoryScope::ASSISTANT, odd), (std::vector<Json>{s, a1}));
  // The raw assistant list also drops the system turn, leaving only assistant turns.
  EXPECT_EQ(lanes::_assistant_scope_raw_messages(odd), std::vector<Json>{a1});

  // On the user lane, both ids pass through unchanged.
  const auto user = lanes::_sdk_add_identity(MemoryScope::USER, "U", "A");
  EXPECT_EQ(user.user_id, "U");
  EXPECT_EQ(user.agent_id, "A");
  // On the assistant lane, the user id U moves into agent_id and user_id is left empty.
  const auto assistant = lanes::_sdk_add_identity(MemoryScope::ASSISTANT, "U", "A");
  EXPECT_EQ(assistant.user_id, std::nullopt);
  EXPECT_EQ(assistant.agent_id, "U");
  const Json call{{"source", "A"}, {"user_id", "X"}};
  // User-lane metadata is the caller's object, unchanged. The assistant lane sets user_id to the
  // assistant id A, replacing the caller's X, and adds user_id when it is absent.
  EXPECT_EQ(lanes::_sdk_add_metadata_for_scope(MemoryScope::USER, "A", call), call);
  EXPECT_EQ(lanes::_sdk_add_metadata_for_scope(MemoryScope::ASSISTANT, "A", call),
            (Json{{"source", "A"}, {"user_id", "A"}}));
  EXPECT_EQ(lanes::_sdk_add_metadata_for_scope(MemoryScope::ASSISTANT, "A", Json::object()), (Json{{"user_id", "A"}}));
}

// No instruction is never forwarded. Any other instruction, empty text included, is forwarded
// unless it equals the active one and no custom instruction is flagged.
TEST(SdkAddLanes, PromptIsForwardedForACustomInstructionOrAPromptOtherThanTheActiveOne) {
  const std::string active = "the active instruction";
  struct Case {
    std::optional<std::string> instruction;
    bool has_custom_instruction;
    bool forwarded;
  };
  const std::vector<Case> cases{
      {std::nullopt, true, false}, {"P", false, true},  {active, false, false},
      {active, true, true},        {"", false, true},
  };
  // The index i labels a failing case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lanes::_should_forward_sdk_add_prompt(cases[i].instruction, cases[i].has_custom_instruction, active),
              cases[i].forwarded)
        << "case " << i;
  }
}

// Keys of a nested metadata object override the outer ones, so inner k 2 beats outer k 1, and the
// metadata key itself is removed. A null metadata is dropped, a non-object value stays as is,
// non-object input yields an empty object, and only one level is lifted.
TEST(SdkAddLanes, FlattenMergesOneNestedMetadataLevel) {
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json{{"k", 1}, {"metadata", {{"k", 2}, {"j", 3}}}}),
            (Json{{"k", 2}, {"j", 3}}));
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json{{"k", 1}, {"metadata", nullptr}}), (Json{{"k", 1}}));
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json{{"k", 1}, {"metadata", "text"}}), (Json{{"k", 1}, {"metadata", "text"}}));
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json()), Json::object());
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json::array({1})), Json::object());
  EXPECT_EQ(lanes::_flatten_mem0_metadata(Json{{"metadata", {{"metadata", {{"deep", 1}}}}}}),
            (Json{{"metadata", {{"deep", 1}}}}));
}

// Exposes the two protected lane builders to the test; the inherited constructors leave
// construction unchanged.
struct AddAccess : Mem0SDKClient {
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::_sdk_add_lane;
  using Mem0SDKClient::_sdk_assistant_raw_fallback_lane;
};

// Three instruction settings run through the same lanes. None sends no prompt, a custom one is
// sent as given, and an empty one sends the client's default instruction.
TEST(SdkAddParams, EachLaneSendsItsTurnsIdentityMetadataAndPromptOnlyWhenGiven) {
  zelk::testing::OpenAIModelServer models;
  const std::vector<Json> messages{Json{{"role", "system"}, {"content", "S"}}, Json{{"role", "user"}, {"content", "U1"}},
                                   Json{{"role", "assistant"}, {"content", "A1"}}};
  const Json call{{"source", "A"}, {"target", "U"}, {"role", "assistant"}};
  const Json assistant_metadata{{"source", "A"}, {"target", "U"}, {"role", "assistant"}, {"user_id", "A"}};
  struct Case {
    std::optional<std::string> instruction;
    std::optional<std::string> prompt_sent;
  };
  // This client is built without an instruction only to read the default instruction text.
  AddAccess probe({.config = engine_config(models)});
  const std::string default_instruction = probe.instruction;
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"Keep food preferences", "Keep food preferences"},
                        Case{"", default_instruction}}) {
    SCOPED_TRACE(c.instruction.value_or("<none>"));
    AddAccess client({.config = engine_config(models), .instruction = c.instruction});
    // infer false in the base lane must carry through to every lane built from it.
    const mem0_port::AddLane base{.messages = messages, .infer = false, .instruction = client.instruction};
    // The assistant lane gets the system and assistant turns, an empty user_id, U as agent_id, and
    // the call metadata with user_id set to A.
    const auto lane = client._sdk_add_lane(MemoryScope::ASSISTANT, "U", "A", base, call);
    EXPECT_EQ(lane.messages, (std::vector<Json>{messages[0], messages[2]}));
    EXPECT_EQ(lane.who.user_id, std::nullopt);
    EXPECT_EQ(lane.who.agent_id, "U");
    EXPECT_EQ(lane.metadata, assistant_metadata);
    EXPECT_FALSE(lane.infer);
    EXPECT_EQ(lane.instruction, c.prompt_sent);
    EXPECT_EQ(lane.app_id, std::nullopt);
    // With empty call metadata the user lane has nothing to add, so its metadata stays empty.
    const auto user_lane = client._sdk_add_lane(MemoryScope::USER, "U", "A", base, Json::object());
    EXPECT_EQ(user_lane.messages, (std::vector<Json>{messages[0], messages[1]}));
    EXPECT_EQ(user_lane.who.user_id, "U");
    EXPECT_TRUE(user_lane.metadata.empty());  // nothing to send
    // The verbatim fallback: assistant turns only, no extraction, never an instruction.
    const auto fallback = client._sdk_assistant_raw_fallback_lane("U", "A", base, call);
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->messages, std::vector<Json>{messages[2]});
    EXPECT_FALSE(fallback->infer);
    EXPECT_EQ(fallback->instruction, std::nullopt);
    EXPECT_EQ(fallback->who.agent_id, "U");
    EXPECT_EQ(fallback->metadata, assistant_metadata);
    // A base lane with no assistant turn yields no fallback lane at all.
    EXPECT_FALSE(client._sdk_assistant_raw_fallback_lane("U", "A", mem0_port::AddLane{.messages = {messages[1]}}, call)
                     .has_value());
  }
}

// Indexes the fake store's payloads by their data text. Payloads without data share the empty key,
// and a later payload with the same text replaces an earlier one.
std::map<std::string, Json> stored_by_text(Mem0SDKClient& client) {
  std::map<std::string, Json> out;
  for (const auto& [id, payload] : zelk::testing::FakeVectorStore::of(*client.async_memory()).payloads())
    out[payload.value("data", "")] = payload;
  return out;
}

// With infer off, each lane stores its turns as given. The user row keeps U and A, while the
// assistant row has them exchanged. Source, target and role are set by the client over the
// caller's role value.
TEST(SdkAdd, BothLanesAreStoredWithTheirOwnIdentities) {
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  auto kept = loop.run_until_complete(client.add(
      "U", "A",
      {.messages = std::vector{Message::system("Be brief"), Message::user("I like tea"), Message::assistant("Noted: tea")},
       .scopes = zelk_memory::clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT},
       .metadata = Json{{"topic", "drinks"}, {"role", "caller"}},
       .infer = false}));
  // The system turn reaches both lanes yet never becomes a row of its own, so two results come
  // back.
  EXPECT_EQ(kept.size(), 2u);
  auto stored = stored_by_text(client);
  ASSERT_EQ(stored.size(), 2u) << ::testing::PrintToString(stored);
  const Json& user_row = stored["I like tea"];
  EXPECT_EQ(user_row["user_id"], "U");
  EXPECT_EQ(user_row["agent_id"], "A");
  EXPECT_EQ(user_row["source"], "U");
  EXPECT_EQ(user_row["target"], "A");
  EXPECT_EQ(user_row["role"], "user");  // the system value wins over the caller's
  EXPECT_EQ(user_row["topic"], "drinks");
  // Each stored row also carries is_important set to false and a mark_important_at key.
  EXPECT_TRUE(user_row.contains("mark_important_at") && user_row["is_important"] == false) << user_row.dump();
  const Json& assistant_row = stored["Noted: tea"];
  EXPECT_EQ(assistant_row["user_id"], "A");
  EXPECT_EQ(assistant_row["agent_id"], "U");
  EXPECT_EQ(assistant_row["source"], "A");
  EXPECT_EQ(assistant_row["role"], "assistant");
  loop.close();
}

TEST(SdkAdd, AnAssistantTurnWithoutFactsIsStoredVerbatimAUserTurnIsNot) {
  zelk::testing::OpenAIModelServer models;
  // Every chat request gets an empty facts list back, so extraction keeps nothing on either lane.
  models.set_chat_responder([](const Json&) { return Json{{"role", "assistant"}, {"content", R"({"facts": []})"}}; });
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  const auto conversation = std::vector{Message::user("Book me a flight"), Message::assistant("I booked your flight to Oslo")};
  auto user_only = loop.run_until_complete(
      client.add("U", "A", {.messages = conversation, .scopes = zelk_memory::clients::ScopeSet{MemoryScope::USER}}));
  // The user lane has no verbatim fallback, so nothing is returned.
  EXPECT_TRUE(user_only.empty());
  auto assistant = loop.run_until_complete(
      client.add("U", "A", {.messages = conversation, .scopes = zelk_memory::clients::ScopeSet{MemoryScope::ASSISTANT}}));
  ASSERT_EQ(assistant.size(), 1u);
  EXPECT_EQ(assistant[0].content, "I booked your flight to Oslo");
  // The verbatim row still carries the exchanged identity, with user_id set to A.
  EXPECT_EQ(stored_by_text(client)["I booked your flight to Oslo"]["user_id"], "A");
  loop.close();
}

TEST(SdkAdd, AFailingLaneIsLoggedAndTheOtherLaneStillStores) {
  zelk::testing::LogCapture logs;
  zelk::testing::OpenAIModelServer models;
  Mem0SDKClient client({.config = engine_config(models)});
  aio::EventLoop loop;
  // This add runs before any fault is attached, so the first insert the fault counts belongs to
  // the add under test.
  loop.run_until_complete(client.add("U", "A", {.messages = std::vector{Message::user("warm-up")}, .infer = false}));
  auto& store = zelk::testing::FakeVectorStore::of(*client.async_memory());
  // Held in a shared_ptr so that every copy of the fault callback counts the same inserts.
  auto inserts = std::make_shared<int>(0);
  store.set_fault([inserts](const std::string& op) {
    // Only the first counted insert throws. The assertions below show it lands on the user lane.
    if (op == "insert" && (*inserts)++ == 0) throw zelk::RuntimeError("disk full");
  });
  auto kept = loop.run_until_complete(client.add(
      "U", "A",
      {.messages = std::vector{Message::user("I like tea"), Message::assistant("Noted: tea")},
       .scopes = zelk_memory::clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT},
       .infer = false}));
  // The failed lane drops out of the result, while the other lane's row is still returned.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content, "Noted: tea");
  // The warning names the scope, the error type and the error's repr.
  EXPECT_TRUE(logs.contains("WARNING", "[add] Mem0 SDK add failed for scope=USER (RuntimeError): RuntimeError('disk full')"))
      << ::testing::PrintToString(logs.messages("WARNING"));
  loop.close();
}

}  // namespace
