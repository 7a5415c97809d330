// The engine's operations on the fake vector store, with its "openai" providers answered by the
// loopback model server: add (verbatim and inferred), reads of both generations, get, update,
// delete, history and the entity store.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "fixture.hpp"
#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/version.hpp>
#include <zelk/py/hash.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk_testing/temp_dir.hpp>
#include <zelk_testing/log_capture.hpp>

namespace engine_test {
namespace {

// Builds an assistant-role message, the counterpart of the fixture's user helper.
Json assistant(std::string text) { return Json{{"role", "assistant"}, {"content", std::move(text)}}; }

// Keeps the answer's order, so tests using it can check ranking.
std::vector<std::string> memories_of(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& row : answer["results"]) out.push_back(row["memory"].get<std::string>());
  return out;
}

// Stores texts verbatim for one user and answers their ids in order.
std::vector<std::string> seed(EngineFixture& f, const std::vector<std::string>& texts,
                              std::string user_id = "u1") {
  // infer is false, so nothing calls the chat model and each message becomes one memory.
  Json messages = Json::array();
  for (const auto& t : texts) messages.push_back(user(t));
  Json answer = f.run(f.engine->add(messages, {.user_id = user_id, .infer = false}));
  std::vector<std::string> ids;
  for (const auto& row : answer["results"]) ids.push_back(row["id"].get<std::string>());
  return ids;
}

// Verbatim add skips system messages, keeps each message's role and writes one history row per
// memory.
TEST(EngineAdd, VerbatimStoresEachNonSystemMessageWithItsRoleAndNoModelCall) {
  EngineFixture f;
  Json answer = f.run(f.engine->add(
      Json::array({Json{{"role", "system"}, {"content", "Be kind"}}, user("I love green tea"),
                   assistant("Noted, green tea it is.")}),
      {.user_id = "u1", .agent_id = "a1",
       .metadata = Json{{"source", "u1"}, {"target", "a1"}, {"role", "user"}, {"is_important", false}},
       .infer = false}));
  // The system message produces no memory, so three messages give two results.
  ASSERT_EQ(answer["results"].size(), 2u);
  EXPECT_EQ(answer["results"][0]["event"], "ADD");
  EXPECT_EQ(memories_of(answer), (std::vector<std::string>{"I love green tea", "Noted, green tea it is."}));
  // Verbatim add makes no chat request.
  EXPECT_TRUE(f.chat_requests().empty());

  // The second result is the assistant message, so its payload shows that the role comes from the
  // message and not from the metadata.
  const Json payload = f.store().payloads().at(answer["results"][1]["id"].get<std::string>());
  EXPECT_EQ(payload["data"], "Noted, green tea it is.");
  EXPECT_EQ(payload["hash"], zelk::py::md5_hex("Noted, green tea it is."));
  EXPECT_EQ(payload["user_id"], "u1");
  EXPECT_EQ(payload["agent_id"], "a1");
  EXPECT_EQ(payload["role"], "assistant");  // the message's own role
  EXPECT_EQ(payload["source"], "u1");
  // Metadata keys are stored at the top level of the payload, next to data and hash.
  EXPECT_EQ(payload["is_important"], false);
  // A new memory has no updated_at until it is updated.
  EXPECT_FALSE(payload.contains("updated_at"));
  // The creation time carries an explicit UTC offset.
  EXPECT_TRUE(payload["created_at"].get<std::string>().ends_with("+00:00"));

  Json history = f.run(f.engine->history(answer["results"][0]["id"]));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["event"], "ADD");
  EXPECT_EQ(history[0]["new_memory"], "I love green tea");
  EXPECT_EQ(history[0]["role"], "user");

  // An empty message list gives empty results rather than an error, even with identity given.
  EXPECT_EQ(f.run(f.engine->add(Json::array(), {.user_id = "u1"})), (Json{{"results", Json::array()}}));
}

// Each case gives add options and the expected stored identity; a null expectation means add must
// raise ValueError.
TEST(EngineAdd, ExplicitIdentityWinsAndMetadataIdentityFillsTheGaps) {
  struct Case {
    mem0::AddOptions options;
    Json stored;  // user_id, agent_id of the stored memory; null: ValueError
  };
  // Cases in order: explicit user_id beats the metadata's, metadata supplies a missing user_id,
  // run_id alone is enough, no identity at all fails, and an empty user_id fails.
  const std::vector<Case> cases = {
      {{.user_id = "u1", .metadata = Json{{"user_id", "intruder"}}}, Json{{"user_id", "u1"}}},
      // The assistant lane: no user_id argument, the metadata names the stored user.
      {{.agent_id = "human", .metadata = Json{{"user_id", "agent-a"}}},
       Json{{"user_id", "agent-a"}, {"agent_id", "human"}}},
      {{.run_id = "r1"}, Json{{"run_id", "r1"}}},
      {{.metadata = Json{{"source", "x"}}}, Json()},
      {{.user_id = ""}, Json()},
  };
  // A fresh fixture per case keeps the stores of different cases apart.
  for (const auto& c : cases) {
    EngineFixture f;
    auto options = c.options;
    options.infer = false;
    if (c.stored.is_null()) {
      EXPECT_THROW(f.run(f.engine->add(Json::array({user("hi")}), options)), zelk::ValueError);
      continue;
    }
    Json answer = f.run(f.engine->add(Json::array({user("hi")}), options));
    const Json payload = f.store().payloads().at(answer["results"][0]["id"].get<std::string>());
    // Only the listed keys are compared, so other payload fields are not checked.
    for (const auto& [key, value] : c.stored.items()) EXPECT_EQ(payload[key], value) << key;
  }
}

// The model's decisions are applied against real ids, unknown ids are dropped, and each change
// writes history.
TEST(EngineAdd, InferenceAppliesTheModelsDecisionsAndWritesHistory) {
  EngineFixture f;
  auto ids = seed(f, {"Likes coffee", "Lives in Berlin", "Has a cat"});
  // Another user's identical text must not show up among u1's neighbours.
  seed(f, {"Likes coffee"}, "someone-else");
  // Cleared so the requests checked at the end come only from the inferring add.
  f.models.clear();
  f.models.script_chat_reply(R"({"facts": ["Likes green tea", "Lives in Lisbon", "Plays chess"]})");
  // Stored neighbours come as temporary ids "0", "1", "2" in the order first found; the decision
  // below refers to them by text, so map them back through the prompt.
  f.models.set_chat_responder([](const Json& request) {
    const std::string prompt = request["messages"][0]["content"].get<std::string>();
    const std::string head = "Stored memories (JSON):\n";
    const std::size_t at = prompt.find(head) + head.size();
    Json stored = Json::parse(prompt.substr(at, prompt.find("\n\nNew information") - at));
    // Falls back to "missing" when a text is not among the shown neighbours, so that decision
    // would point at no memory.
    auto id_of = [&](const std::string& text) {
      for (const auto& m : stored)
        if (m["text"] == text) return m["id"].get<std::string>();
      return std::string("missing");
    };
    // Includes a NONE decision and an UPDATE on id "42", which names no shown neighbour; neither
    // should appear in the answer.
    Json decision = {{"memory",
                      Json::array({{{"id", id_of("Likes coffee")}, {"text", "Likes green tea"},
                                    {"event", "UPDATE"}, {"old_memory", "Likes coffee"}},
                                   {{"id", id_of("Lives in Berlin")}, {"text", "Lives in Berlin"}, {"event", "DELETE"}},
                                   {{"id", id_of("Has a cat")}, {"text", "Has a cat"}, {"event", "NONE"}},
                                   {{"id", "7"}, {"text", "Plays chess"}, {"event", "ADD"}},
                                   {{"id", "42"}, {"text", "ghost"}, {"event", "UPDATE"}}})}};
    return Json{{"role", "assistant"}, {"content", decision.dump()}};
  });

  Json answer = f.run(f.engine->add(Json::array({user("I switched to green tea, moved to Lisbon, and play chess")}),
                                    {.user_id = "u1", .metadata = Json{{"source", "u1"}}}));
  // Three results: the NONE and the ghost update are left out.
  ASSERT_EQ(answer["results"].size(), 3u) << answer.dump();
  // The temporary id is mapped back to the real id, and the replaced text is reported as
  // previous_memory.
  EXPECT_EQ(answer["results"][0], (Json{{"id", ids[0]}, {"memory", "Likes green tea"}, {"event", "UPDATE"},
                                        {"previous_memory", "Likes coffee"}}));
  EXPECT_EQ(answer["results"][1], (Json{{"id", ids[1]}, {"memory", "Lives in Berlin"}, {"event", "DELETE"}}));
  EXPECT_EQ(answer["results"][2]["event"], "ADD");
  EXPECT_EQ(answer["results"][2]["memory"], "Plays chess");

  auto payloads = f.store().payloads();
  EXPECT_EQ(payloads.count(ids[1]), 0u);
  EXPECT_EQ(payloads.at(ids[0])["data"], "Likes green tea");
  EXPECT_EQ(payloads.at(ids[0])["user_id"], "u1");
  // Updating a memory adds updated_at to its payload.
  EXPECT_TRUE(payloads.at(ids[0]).contains("updated_at"));
  // The NONE decision leaves the cat memory as it was.
  EXPECT_EQ(payloads.at(ids[2])["data"], "Has a cat");
  // The ADD from inference carries the add call's metadata.
  EXPECT_EQ(payloads.at(answer["results"][2]["id"].get<std::string>())["source"], "u1");

  // Row 0 is the seed's ADD, so the update is row 1.
  Json updated = f.run(f.engine->history(ids[0]));
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1]["event"], "UPDATE");
  EXPECT_EQ(updated[1]["old_memory"], "Likes coffee");
  EXPECT_EQ(updated[1]["new_memory"], "Likes green tea");
  Json deleted = f.run(f.engine->history(ids[1]));
  EXPECT_EQ(deleted[1]["event"], "DELETE");
  // A DELETE history row marks is_deleted as 1 and has no new memory.
  EXPECT_EQ(deleted[1]["is_deleted"], 1);
  EXPECT_EQ(deleted[1]["new_memory"], nullptr);

  // Neighbour searches stay within the caller's session.
  for (const auto& call : f.store().calls())
    if (call["op"] == "search") EXPECT_EQ(call["filters"], (Json{{"user_id", "u1"}}));

  // Both calls ask for JSON; the prompts carry the contract markers.
  auto chats = f.chat_requests();
  // Two chats: fact extraction, then the update decision.
  ASSERT_EQ(chats.size(), 2u);
  for (const auto& chat : chats) EXPECT_EQ(chat["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_EQ(chats[0]["messages"][0]["role"], "system");
  // The extraction call has a system prompt mentioning facts, and the conversation is sent as
  // "role: content" lines.
  EXPECT_NE(chats[0]["messages"][0]["content"].get<std::string>().find("\"facts\""), std::string::npos);
  EXPECT_NE(chats[0]["messages"][1]["content"].get<std::string>().find("user: I switched"), std::string::npos);
  const std::string decision_prompt = chats[1]["messages"][0]["content"].get<std::string>();
  // The decision prompt asks for events and contains no "facts" wording in either quote style.
  EXPECT_NE(decision_prompt.find("\"event\""), std::string::npos);
  EXPECT_EQ(decision_prompt.find("\"facts\""), std::string::npos);
  EXPECT_EQ(decision_prompt.find("'facts'"), std::string::npos);
}

// Decisions that hit a memory already removed in the same batch are skipped.
TEST(EngineAdd, DecisionsOnAMemoryGoneMeanwhileAreSkipped) {
  EngineFixture f;
  seed(f, {"Likes coffee"});
  f.models.clear();
  f.models.script_chat_reply(R"({"facts": ["Likes tea"]})");
  f.models.script_chat_reply(
      R"({"memory": [{"id": "0", "event": "DELETE"}, {"id": "0", "text": "Likes tea", "event": "UPDATE"},
                     {"id": "0", "event": "DELETE"}]})");
  // The first DELETE removes memory "0"; the later UPDATE and DELETE on the same id find nothing
  // and add no result.
  Json answer = f.run(f.engine->add(Json::array({user("I like tea now")}), {.user_id = "u1"}));
  ASSERT_EQ(answer["results"].size(), 1u);
  EXPECT_EQ(answer["results"][0]["event"], "DELETE");
  EXPECT_TRUE(f.store().payloads().empty());
}

// A failed history write is logged as a warning, and the vector store change and the answer stand.
TEST(EngineWrites, AFailingHistoryRowDoesNotUndoTheAnswerOfAStoredChange) {
  // A history file of another program: its "history" table has other columns, so every history
  // row fails, after the vector store took the change.
  zelk::testing::TempDir dir;
  // The file sits in a temporary directory that is removed with dir.
  const std::string path = (dir.path() / "foreign.db").string();
  {
    // The scope closes this connection before the engine opens the same file.
    mem0::SqliteConnection foreign(path);
    foreign.execute("CREATE TABLE history (other TEXT)");
    foreign.commit();
  }
  zelk::testing::OpenAIModelServer models;
  zelk::ValueMap config = engine_config(models);
  config.set("history_db_path", zelk::Value(path));
  auto engine = mem0::AsyncMemory::from_config(config);
  aio::EventLoop loop;
  // Captures from here on, so all three writes' warnings are seen.
  zelk::testing::LogCapture logs;

  Json added = loop.run_until_complete(engine->add(Json::array({user("Likes tea")}), {.user_id = "u1", .infer = false}));
  ASSERT_EQ(added["results"].size(), 1u);
  const std::string id = added["results"][0]["id"].get<std::string>();
  EXPECT_EQ(zelk::testing::FakeVectorStore::of(*engine).payloads().at(id)["data"], "Likes tea");
  loop.run_until_complete(engine->update(id, std::string("Likes green tea")));
  EXPECT_EQ(zelk::testing::FakeVectorStore::of(*engine).payloads().at(id)["data"], "Likes green tea");
  loop.run_until_complete(engine->delete_(id));
  EXPECT_TRUE(zelk::testing::FakeVectorStore::of(*engine).payloads().empty());
  const auto warnings = logs.messages("WARNING");
  // One warning per write: ADD, UPDATE and DELETE.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("History row of memory " + id + " (ADD) could not be written: ")) << warnings[0];
  EXPECT_NE(warnings[2].find("(DELETE)"), std::string::npos);
}

// Extraction and decision answers are cut to MAX_FACTS_PER_ADD entries, with a warning for each.
TEST(EngineAdd, OneAddConsidersABoundedNumberOfFactsAndActions) {
  EngineFixture f;
  zelk::testing::LogCapture logs;
  Json facts = Json::array();
  Json actions = Json::array();
  // 2000 facts and 2000 ADD actions, well above the cap.
  for (int i = 0; i < 2000; ++i) {
    facts.push_back("fact " + std::to_string(i));
    actions.push_back(Json{{"event", "ADD"}, {"text", "fact " + std::to_string(i)}});
  }
  f.models.script_chat_reply(Json{{"facts", facts}}.dump());
  f.models.script_chat_reply(Json{{"memory", actions}}.dump());
  Json answer = f.run(f.engine->add(Json::array({user("many things")}), {.user_id = "u1"}));
  EXPECT_EQ(answer["results"].size(), mem0::MAX_FACTS_PER_ADD);
  EXPECT_EQ(f.store().payloads().size(), mem0::MAX_FACTS_PER_ADD);
  std::size_t embeddings = 0;
  // One embedding request per fact considered, so the cut happens before embedding.
  for (const auto& request : f.models.requests()) embeddings += request.path.ends_with("embeddings");
  EXPECT_EQ(embeddings, mem0::MAX_FACTS_PER_ADD);
  // The cut adds no extra chat request.
  EXPECT_EQ(f.chat_requests().size(), 2u);
  // The expected text assumes the cap is 100: 2000 answered minus 100 considered leaves 1900
  // dropped.
  EXPECT_EQ(logs.messages("WARNING"),
            (std::vector<std::string>{"Fact extraction answered 2000 facts; the first 100 are considered and 1900 dropped",
                                      "Update decision answered 2000 actions; the first 100 are considered and 1900 dropped"}));
}

// Each pair is an extraction reply and a decision reply; an empty decision means only one chat is
// expected.
TEST(EngineAdd, UnreadableOrEmptyModelAnswersWriteNothing) {
  // Cases: not JSON, empty facts, facts not a list, unreadable decision, NONE only, a fenced
  // extraction with a non-list decision, and 2000-deep brackets.
  for (const auto& [extraction, decision] : std::vector<std::pair<std::string, std::string>>{
           {"not json at all", ""},
           {R"({"facts": []})", ""},
           {R"({"facts": "one"})", ""},
           {R"({"facts": ["Likes tea"]})", "garbage"},
           {R"({"facts": ["Likes tea"]})", R"({"memory": [{"id": "0", "event": "NONE"}]})"},
           {"```json\n{\"facts\": [\"Likes tea\"]}\n```", R"({"memory": "x"})"},
           {std::string(2000, '[') + std::string(2000, ']'), ""},
       }) {
    EngineFixture f;
    f.models.script_chat_reply(extraction);
    // No decision reply is scripted when the extraction should already stop the add.
    if (!decision.empty()) f.models.script_chat_reply(decision);
    Json answer = f.run(f.engine->add(Json::array({user("hello")}), {.user_id = "u1"}));
    EXPECT_EQ(answer, (Json{{"results", Json::array()}})) << extraction;
    EXPECT_TRUE(f.store().payloads().empty());
    // Two chats for the fenced case shows that the extraction inside the code fence was read.
    EXPECT_EQ(f.chat_requests().size(), decision.empty() ? 1u : 2u) << extraction;
  }
}

// The newer generation reads identity only from the root of the filters.
TEST(EngineRead, NewerGenerationTakesIdentityFromTheFilterRootOnly) {
  EngineFixture f({.read_generation = mem0::ReadGeneration::V2});
  seed(f, {"Likes green tea", "Plays chess"});
  seed(f, {"Likes green tea too"}, "u2");
  // hide_read_contract makes the engine report an unreadable contract.
  EXPECT_EQ(f.engine->read_contract(), mem0::ReadContract::FILTERS_ONLY);
  EngineFixture hidden({.read_generation = mem0::ReadGeneration::V2, .hide_read_contract = true});
  EXPECT_EQ(hidden.engine->read_contract(), mem0::ReadContract::UNREADABLE);

  // u2's similar memory is excluded by the user_id filter.
  Json answer = f.run(f.engine->search("green tea", {.filters = Json{{"user_id", "u1"}}, .top_k = 5}));
  ASSERT_EQ(answer["results"].size(), 2u);
  EXPECT_EQ(answer["results"][0]["memory"], "Likes green tea");
  EXPECT_GE(answer["results"][0]["score"].get<double>(), answer["results"][1]["score"].get<double>());
  EXPECT_EQ(answer["results"][0]["user_id"], "u1");
  // Search rows carry role and identity at the top level.
  EXPECT_EQ(answer["results"][0]["role"], "user");
  for (const char* key : {"id", "hash", "metadata", "created_at", "updated_at"})
    EXPECT_TRUE(answer["results"][0].contains(key)) << key;

  // A threshold equal to the top score keeps only that row.
  const double top = answer["results"][0]["score"].get<double>();
  Json strict = f.run(f.engine->search("green tea", {.filters = Json{{"user_id", "u1"}}, .threshold = top}));
  EXPECT_EQ(memories_of(strict), std::vector<std::string>{"Likes green tea"});

  // Identity nested under AND does not count, so the search has no identity and raises ValueError.
  EXPECT_THROW(f.run(f.engine->search("tea", {.filters = Json{{"AND", Json::array({Json{{"user_id", "u1"}}})}}})),
               zelk::ValueError);
  // In this generation a user_id argument or a limit is a TypeError.
  EXPECT_THROW(f.run(f.engine->search("tea", {.user_id = "u1"})), zelk::TypeError);
  EXPECT_THROW(f.run(f.engine->get_all({.filters = Json{{"user_id", "u1"}}, .limit = 3})), zelk::TypeError);

  // top_k limits get_all: one row out of u1's two.
  Json all = f.run(f.engine->get_all({.filters = Json{{"user_id", "u1"}}, .top_k = 1}));
  EXPECT_EQ(all["results"].size(), 1u);
}

// The older generation takes identity as arguments, and the caller's filters cannot override them.
TEST(EngineRead, OlderGenerationTakesIdentityArgumentsThatCallerFiltersCannotWiden) {
  EngineFixture f({.read_generation = mem0::ReadGeneration::V1});
  seed(f, {"Likes green tea"});
  seed(f, {"Likes green tea too"}, "u2");
  EXPECT_EQ(f.engine->read_contract(), mem0::ReadContract::IDENTITY_AT_TOP_LEVEL);

  // A caller filter naming another user is replaced by the session identity.
  Json answer = f.run(f.engine->search(
      "green tea", {.user_id = "u1", .filters = Json{{"user_id", "u2"}, {"role", "user"}}, .limit = 10}));
  EXPECT_EQ(memories_of(answer), std::vector<std::string>{"Likes green tea"});
  const Json last = f.store().calls().back();
  EXPECT_EQ(last["filters"], (Json{{"user_id", "u1"}, {"role", "user"}}));
  // The count is passed to the store as limit.
  EXPECT_EQ(last["limit"], 10);

  // No identity raises ValueError; top_k in this generation raises TypeError.
  EXPECT_THROW(f.run(f.engine->get_all({})), zelk::ValueError);
  EXPECT_THROW(f.run(f.engine->get_all({.user_id = "u1", .top_k = 3})), zelk::TypeError);
  EXPECT_EQ(f.run(f.engine->get_all({.user_id = "u2"}))["results"].size(), 1u);
}

// reads_answer_list makes get_all return a bare array; declare_top_k makes the store receive the
// count as top_k.
TEST(EngineRead, ProcessedFiltersComeFromTheSlotAndTheCountGoesUnderTheStoresName) {
  EngineFixture f({.read_generation = mem0::ReadGeneration::V2, .reads_answer_list = true},
                  ValueMap{{"declare_top_k", true}});
  seed(f, {"Likes green tea"});
  // A process-wide slot, replaced for this call and put back right after it.
  auto& slot = mem0::EngineSurface::instance().async_memory_process_metadata_filters;
  auto original = slot.get();
  std::vector<Json> raw;
  // The replacement records the tree it receives and returns filters naming u2 plus a keyword
  // condition.
  slot.exchange(std::make_shared<const mem0::DeclaredOp<mem0::ProcessMetadataFiltersFn>>(
      mem0::DeclaredOp<mem0::ProcessMetadataFiltersFn>{
          [&raw](mem0::MemoryBase&, Json tree) {
            raw.push_back(tree);
            return Json{{"user_id", "u2"}, {"keywords", {{"icontains", "TEA"}}}};
          },
          original->signature, "test"}));
  Json rows = f.run(f.engine->get_all({.filters = Json{{"user_id", "u1"}, {"NOT", Json::array()}}, .top_k = 7}));
  slot.exchange(original);
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows.size(), 1u);
  // The slot sees the caller's filters unchanged, including the empty NOT.
  EXPECT_EQ(raw, (std::vector<Json>{Json{{"user_id", "u1"}, {"NOT", Json::array()}}}));
  const Json last = f.store().calls().back();
  // The slot's user_id u2 is overridden by the session's u1, while its keyword condition passes
  // through.
  EXPECT_EQ(last["filters"], (Json{{"user_id", "u1"}, {"keywords", {{"icontains", "TEA"}}}}));
  EXPECT_EQ(last["top_k"], 7);
  // limit is not sent when the count goes under top_k.
  EXPECT_EQ(last["limit"], nullptr);
}

// update keeps identity, role and creation time, and refuses missing or empty data.
TEST(EngineUpdate, KeepsIdentityAndCreationTimeAndRefusesEmptyData) {
  EngineFixture f;
  Json added = f.run(f.engine->add(Json::array({user("Likes coffee")}),
                                   {.user_id = "u1", .agent_id = "a1", .metadata = Json{{"source", "u1"}},
                                    .infer = false}));
  const std::string id = added["results"][0]["id"];
  const Json before = f.store().payloads().at(id);

  // The metadata tries to change user, role and creation time; only mood is expected to survive.
  Json row = f.run(f.engine->update(
      id, "Likes green tea",
      Json{{"user_id", "intruder"}, {"role", "assistant"}, {"created_at", "1999-01-01"}, {"mood", "good"}}));
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["memory"], "Likes green tea");
  EXPECT_EQ(row["user_id"], "u1");
  EXPECT_EQ(row["metadata"], (Json{{"mood", "good"}}));
  const Json after = f.store().payloads().at(id);
  EXPECT_EQ(after["user_id"], "u1");
  EXPECT_EQ(after["agent_id"], "a1");
  EXPECT_EQ(after["role"], "user");
  EXPECT_EQ(after["created_at"], before["created_at"]);
  // The hash is recomputed from the new text.
  EXPECT_EQ(after["hash"], zelk::py::md5_hex("Likes green tea"));
  EXPECT_FALSE(after.contains("source"));  // replaced by the given metadata

  // Without metadata the other keys stay.
  f.run(f.engine->update(id, "Likes black tea"));
  EXPECT_EQ(f.store().payloads().at(id)["mood"], "good");

  // Both no data and empty data raise ValueError, and the metadata given with them is not applied.
  for (const std::optional<std::string>& data : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_THROW(f.run(f.engine->update(id, data, Json{{"mood", "bad"}})), zelk::ValueError);
  EXPECT_EQ(f.store().payloads().at(id)["data"], "Likes black tea");
  // Updating an unknown id raises ValueError.
  EXPECT_THROW(f.run(f.engine->update("unknown", "text")), zelk::ValueError);

  Json history = f.run(f.engine->history(id));
  // ADD plus two successful updates; the refused updates write no history.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2]["old_memory"], "Likes green tea");
  EXPECT_EQ(history[2]["new_memory"], "Likes black tea");
}

TEST(EngineUpdate, SwitchesChangeTheAnswersOfGetAndUpdate) {
  EngineFixture plain;
  // By default an unknown id gives null, and a found memory has no score.
  EXPECT_EQ(plain.run(plain.engine->get("unknown")), nullptr);
  auto id = seed(plain, {"Likes tea"})[0];
  Json got = plain.run(plain.engine->get(id));
  EXPECT_EQ(got["memory"], "Likes tea");
  EXPECT_FALSE(got.contains("score"));

  // These switches make get of an unknown id raise and make update answer with a message instead
  // of the row.
  EngineFixture switched({.get_unknown_raises = true, .update_answers_message = true});
  EXPECT_THROW(switched.run(switched.engine->get("unknown")), zelk::ValueError);
  auto other = seed(switched, {"Likes tea"})[0];
  EXPECT_EQ(switched.run(switched.engine->update(other, "Likes coffee")),
            (Json{{"message", "Memory updated successfully!"}}));
}

TEST(EngineDelete, TenConcurrentDeletesOnOneLoopAndUnknownIdsFail) {
  EngineFixture f;
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back("fact " + std::to_string(i));
  auto ids = seed(f, texts);
  // Seeding with user u1 links all ten memories to that session in the entity store.
  ASSERT_EQ(f.engine->_entity_store_memory_ids(Json{{"user_id", "u1"}}).size(), 10u);

  std::vector<aio::TaskHandle<Json>> tasks;
  // All ten tasks are created before any join, so the deletes overlap on one loop.
  for (const auto& id : ids) tasks.push_back(f.loop.create_task(f.engine->delete_(id)));
  for (auto& task : tasks)
    EXPECT_EQ(f.run(task.join()), (Json{{"message", "Memory deleted successfully!"}}));
  EXPECT_TRUE(f.store().payloads().empty());
  // Deleting also removes the entity-store links.
  EXPECT_TRUE(f.engine->_entity_store_memory_ids(Json{{"user_id", "u1"}}).empty());
  for (const auto& id : ids) {
    Json history = f.run(f.engine->history(id));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1]["event"], "DELETE");
    // The DELETE history row keeps the memory's role.
    EXPECT_EQ(history[1]["role"], "user");
  }
  // A second delete of the same id raises ValueError.
  EXPECT_THROW(f.run(f.engine->delete_(ids[0])), zelk::ValueError);
}

// Completes at once; used for the store operations that are not held.
aio::Task<void> passing() { co_return; }

// Signals that the held read began, then waits on a worker thread so the event loop stays free.
aio::Task<void> held(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> released) {
  entered->set_value();
  co_await aio::to_thread([released] { released.wait(); });
}

// Cancelling a delete whose store read is in flight lets the write finish, then raises
// CancelledError.
TEST(EngineDelete, CancellationReachesTheCallerAfterTheWriteInFlightEnds) {
  EngineFixture f;
  auto id = seed(f, {"Likes tea"})[0];
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto arrived = entered->get_future().share();
  auto released = release->get_future().share();
  // The store's read of the memory stays in flight until the test releases it.
  f.store().set_gate([entered, released, done = false](std::string op) mutable -> aio::Task<void> {
    if (op != "get" || std::exchange(done, true)) return passing();
    return held(entered, released);
  });
  auto task = f.loop.create_task(f.engine->delete_(id));
  // Waits off the loop until the held read has started.
  f.run(aio::to_thread([arrived] { arrived.wait(); }));
  task.cancel();
  // Yielding once delivers the cancellation while the read is still held.
  f.run(aio::sleep(0));  // the cancellation reaches the task before the write can end
  release->set_value();
  EXPECT_THROW(f.run(task.join()), aio::CancelledError);
  // The delete in flight ran to its end, history row included, before the error left.
  EXPECT_TRUE(f.store().payloads().empty());
  EXPECT_EQ(f.run(f.engine->history(id)).back()["event"], "DELETE");

  // A write cancelled before it starts is dropped.
  auto other = seed(f, {"Likes coffee"})[0];
  auto early = f.loop.create_task(f.engine->delete_(other));
  early.cancel();
  EXPECT_THROW(f.run(early.join()), aio::CancelledError);
  EXPECT_EQ(f.store().payloads().size(), 1u);
}

// Links are removed only for a matching session or by id alone; the awaitable mode defers removal
// and reports faults when run.
TEST(EntityStore, RemovesLinksBySessionOrByIdAndReportsInjectedFailures) {
  EngineFixture f;
  auto mine = seed(f, {"Likes tea"})[0];
  Json added = f.run(f.engine->add(Json::array({user("Plays chess")}),
                                   {.user_id = "u1", .agent_id = "a1", .infer = false}));
  const std::string shared = added["results"][0]["id"];
  const Json session{{"user_id", "u1"}, {"agent_id", "a1"}};
  // Only the memory added with agent a1 matches the u1 plus a1 session.
  EXPECT_EQ(f.engine->_entity_store_memory_ids(session), std::vector<std::string>{shared});

  // Another session's filters leave the links alone; the memory's own session removes them.
  EXPECT_FALSE(f.engine->_remove_memory_from_entity_store(shared, Json{{"user_id", "u1"}}).has_value());
  EXPECT_EQ(f.engine->_entity_store_memory_ids(session).size(), 1u);
  f.engine->_remove_memory_from_entity_store(shared, session);
  EXPECT_TRUE(f.engine->_entity_store_memory_ids(session).empty());
  // Empty filters remove the links by id alone.
  f.engine->_remove_memory_from_entity_store(mine, Json::object());
  EXPECT_TRUE(f.engine->_entity_store_memory_ids(Json{{"user_id", "u1"}}).empty());

  // In this mode removal returns pending work, and the fault throws for the id "bad".
  EngineFixture awaiting({.entity_removal_awaitable = true, .entity_removal_fault = [](const std::string& id) {
    if (id == "bad") throw zelk::RuntimeError("entity store down");
  }});
  auto other = seed(awaiting, {"Likes tea"})[0];
  auto pending = awaiting.engine->_remove_memory_from_entity_store(other, Json{{"user_id", "u1"}});
  ASSERT_TRUE(pending.has_value());
  // Nothing is removed until the pending work is run.
  EXPECT_EQ(awaiting.engine->_entity_store_memory_ids(Json{{"user_id", "u1"}}).size(), 1u);
  awaiting.run(std::move(*pending));
  EXPECT_TRUE(awaiting.engine->_entity_store_memory_ids(Json{{"user_id", "u1"}}).empty());
  auto failing = awaiting.engine->_remove_memory_from_entity_store("bad", Json::object());
  // The fault surfaces when the pending work runs, not when it is created.
  EXPECT_THROW(awaiting.run(std::move(*failing)), zelk::RuntimeError);
}

TEST(EngineVersions, OlderEnginesUseTheStoredCustomPromptWholeAndNewerOnesCustomInstructions) {
  {
    // Pinned to an older installed version, which uses the top-level identity reads and the whole
    // custom prompt.
    mem0::ScopedInstalledVersion older("1.0.3");
    zelk::testing::OpenAIModelServer models;
    auto config = engine_config(models);
    config.set("custom_fact_extraction_prompt", "CONFIG PROMPT \"facts\"");
    auto engine = mem0::AsyncMemory::from_config(config);
    EXPECT_EQ(engine->read_contract(), mem0::ReadContract::IDENTITY_AT_TOP_LEVEL);  // the older reads
    aio::EventLoop loop;
    // One empty-facts reply for each add; with no facts, no decision call follows.
    models.script_chat_reply(R"({"facts": []})");
    models.script_chat_reply(R"({"facts": []})");
    loop.run_until_complete(engine->add(Json::array({user("hi")}), {.user_id = "u1"}));
    // The instance prompt replaces the configured one from the next add onward.
    engine->set_custom_fact_extraction_prompt("INSTANCE PROMPT \"facts\"");
    loop.run_until_complete(engine->add(Json::array({user("hi")}), {.user_id = "u1"}));
    std::vector<std::string> systems;
    for (const auto& r : models.requests())
      systems.push_back(Json::parse(r.body)["messages"][0]["content"].get<std::string>());
    EXPECT_EQ(systems, (std::vector<std::string>{"CONFIG PROMPT \"facts\"", "INSTANCE PROMPT \"facts\""}));
  }
  {
    // The current version appends custom_instructions to the built-in prompt and ignores the
    // custom extraction prompt.
    zelk::testing::OpenAIModelServer models;
    auto config = engine_config(models);
    config.set("custom_instructions", "Only keep food preferences.");
    config.set("custom_fact_extraction_prompt", "ignored from 2.0.0 on");
    auto engine = mem0::AsyncMemory::from_config(config);
    aio::EventLoop loop;
    models.script_chat_reply(R"({"facts": []})");
    loop.run_until_complete(engine->add(Json::array({user("hi")}), {.user_id = "u1"}));
    const std::string system =
        Json::parse(models.requests().at(0).body)["messages"][0]["content"].get<std::string>();
    // The instructions follow the built-in prompt after a blank line.
    EXPECT_TRUE(system.ends_with("\n\nOnly keep food preferences.")) << system;
    EXPECT_NE(system.find("\"facts\""), std::string::npos);
  }
}

TEST(EngineBuild, HistoryPathExpandsHomeAndTheSyncClassAddsThroughItsSlot) {
  // The process id keeps the directory apart from other runs.
  const auto home = std::filesystem::temp_directory_path() / ("zelk-engine-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  // Restores HOME when the test ends.
  zelk::testing::EnvGuard env;
  env.set("HOME", home.string());
  zelk::testing::OpenAIModelServer models;
  auto config = engine_config(models);
  // The leading "~" is expanded through HOME.
  config.set("history_db_path", "~/history.db");
  auto memory = mem0::Memory::from_config(config);
  EXPECT_EQ(memory->db()->db_path(), (home / "history.db").string());
  Json answer = memory->add(Json::array({user("Likes tea")}), {.user_id = "u1", .infer = false});
  EXPECT_EQ(answer["results"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(home / "history.db"));
  // The sync add slot's declared parameters end with "prompt".
  EXPECT_EQ(mem0::EngineSurface::instance().memory_add.get()->signature.names().back(), "prompt");

  // Links by name, and close releases the history connection.
  EXPECT_TRUE(memory->runtime_link("llm").has_value());
  EXPECT_TRUE(memory->runtime_link("vector_store").has_value());
  EXPECT_TRUE(memory->runtime_link("config").has_value());
  EXPECT_FALSE(memory->runtime_link("graph").has_value());
  auto close = memory->cleanup_hook(aio::CLOSE_HOOK);
  ASSERT_TRUE(close.has_value());
  // After close, history writes raise RuntimeError because the connection was released.
  EXPECT_FALSE(close->call().has_value());
  EXPECT_THROW(memory->db()->add_history("m", std::nullopt, "x", "ADD"), zelk::RuntimeError);
  // The engine is released before its directory is removed.
  memory.reset();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace engine_test
