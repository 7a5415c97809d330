// The engine end to end: the library's Elasticsearch vector store on the Elasticsearch test
// server, the engine's "openai" LLM and embedder on the model stand-in.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include "clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include <zelk_testing/elasticsearch_server.hpp>

namespace engine_test {
namespace {

namespace sdk = zelk_memory::clients::mem0::sdk;


// Routes the provider "elasticsearch" to the library's store for one test.
class ElasticsearchProvider {
 public:
  // Saves whatever the registry held for "elasticsearch" before it overwrites the entry, so the
  // destructor can restore it.
  ElasticsearchProvider() : previous_(mem0::VectorStoreFactory::provider_to_class()->get("elasticsearch")) {
    // Registers the library's Elasticsearch store first, so the class path set on the next line
    // refers to something registered.
    sdk::register_elasticsearch_db();
    mem0::VectorStoreFactory::provider_to_class()->set("elasticsearch", std::string(sdk::ELASTICSEARCH_DB_CLASS_PATH));
  }
  // Restores the prior routing when one was saved and otherwise removes the key, so later tests
  // see the registry as it was before.
  ~ElasticsearchProvider() {
    if (previous_) mem0::VectorStoreFactory::provider_to_class()->set("elasticsearch", *previous_);
    else mem0::VectorStoreFactory::provider_to_class()->erase("elasticsearch");
  }

 private:
  // The outer optional records whether anything was saved; the destructor checks it to choose
  // between set and erase.
  std::optional<std::optional<std::string>> previous_;
};

// Parameterized by read generation, so each test runs once with the older argument style and once
// with the newer one.
class EngineOnElasticsearch : public ::testing::TestWithParam<mem0::ReadGeneration> {
 protected:
  // Members are built in declaration order before this body runs, so the routing, the
  // Elasticsearch server and the model server all exist when the engine is configured.
  EngineOnElasticsearch() {
    auto config = engine_config(models_);
    config.set("vector_store",
               ValueMap{{"provider", "elasticsearch"},
                        {"config", ValueMap{{"host", es_.base_url()},
                                            {"collection_name", "memories"},
                                            {"embedding_model_dims", 64}}}});
    // The read generation decides which argument shapes search and get_all accept; the wrappers
    // below pick the matching shape.
    engine_ = mem0::AsyncMemory::from_config(config, {.read_generation = GetParam()});
  }

  // Runs a task to completion on the fixture's single event loop and returns its value.
  template <class T>
  T run(aio::Task<T> task) {
    return loop_.run_until_complete(std::move(task));
  }
  // The older generation takes identity as a top-level user_id with a limit; the newer one takes
  // it inside filters with top_k.
  Json search(std::string query, std::string user_id, std::optional<double> threshold = std::nullopt) {
    if (GetParam() == mem0::ReadGeneration::V1)
      return run(engine_->search(query, {.user_id = user_id, .limit = 10, .threshold = threshold}));
    return run(engine_->search(query, {.filters = Json{{"user_id", user_id}}, .top_k = 10, .threshold = threshold}));
  }
  Json get_all(std::string user_id) {
    if (GetParam() == mem0::ReadGeneration::V1) return run(engine_->get_all({.user_id = user_id}));
    return run(engine_->get_all({.filters = Json{{"user_id", user_id}}}));
  }
  // Sorted so the assertions do not depend on the order the store returns rows in.
  static std::vector<std::string> texts(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& row : answer["results"]) out.push_back(row["memory"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first, so it is destroyed last, after engine_, and the routing stays in place for the
  // engine's whole lifetime.
  ElasticsearchProvider provider_;
  zelk::testing::ElasticsearchServer es_{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models_;
  aio::EventLoop loop_;
  std::shared_ptr<mem0::AsyncMemory> engine_;
};

// Runs one conversation through verbatim add, inference, search, update, delete and history
// against the real store.
TEST_P(EngineOnElasticsearch, KeepsSearchesUpdatesAndDeletesAConversationsMemories) {
  // Verbatim: each non-system message is one memory.
  Json verbatim = run(engine_->add(
      Json::array({user("Likes coffee"), user("Lives in Berlin"), user("Has a cat")}),
      {.user_id = "u1", .agent_id = "a1", .metadata = Json{{"source", "u1"}, {"target", "a1"}}, .infer = false}));
  // Three user messages with infer false give exactly three memories.
  ASSERT_EQ(verbatim["results"].size(), 3u);
  // A second user with overlapping words, so the searches below can show they stay inside u1.
  run(engine_->add(Json::array({user("Likes coffee a lot")}), {.user_id = "u2", .infer = false}));

  // Inference: the model extracts facts and decides ADD, UPDATE, DELETE and NONE.
  models_.script_chat_reply(R"({"facts": ["Likes green tea", "Moved to Lisbon", "Plays chess"]})");
  // Reads the stored neighbours from the decision prompt, between the header and "\n\nNew
  // information", and decides by text because the ids in the prompt are not the stored ids.
  models_.set_chat_responder([](const Json& request) {
    const std::string prompt = request["messages"][0]["content"];
    const std::string head = "Stored memories (JSON):\n";
    const std::size_t at = prompt.find(head) + head.size();
    Json stored = Json::parse(prompt.substr(at, prompt.find("\n\nNew information") - at));
    Json decisions = Json::array({{{"id", "99"}, {"text", "Plays chess"}, {"event", "ADD"}}});
    for (const auto& m : stored) {
      if (m["text"] == "Likes coffee")
        decisions.push_back({{"id", m["id"]}, {"text", "Likes green tea"}, {"event", "UPDATE"}, {"old_memory", "Likes coffee"}});
      else if (m["text"] == "Lives in Berlin")
        decisions.push_back({{"id", m["id"]}, {"text", "Lives in Berlin"}, {"event", "DELETE"}});
      else
        decisions.push_back({{"id", m["id"]}, {"text", m["text"]}, {"event", "NONE"}});
    }
    // The decision reply is a JSON string under "memory" in the assistant message content.
    return Json{{"role", "assistant"}, {"content", Json{{"memory", decisions}}.dump()}};
  });
  Json inferred = run(engine_->add(Json::array({user("I drink green tea now, moved to Lisbon and play chess")}),
                                  {.user_id = "u1", .agent_id = "a1", .metadata = Json{{"source", "u1"}}}));
  std::vector<std::string> events;
  for (const auto& row : inferred["results"]) events.push_back(row["event"]);
  std::sort(events.begin(), events.end());
  // Only three events are expected because NONE decisions add no row to the answer.
  EXPECT_EQ(events, (std::vector<std::string>{"ADD", "DELETE", "UPDATE"}));

  // Berlin was deleted, coffee was replaced by green tea, chess was added and the cat was kept.
  EXPECT_EQ(texts(get_all("u1")), (std::vector<std::string>{"Has a cat", "Likes green tea", "Plays chess"}));
  EXPECT_EQ(texts(get_all("u2")), std::vector<std::string>{"Likes coffee a lot"});

  // Search: scores in [0, 1], best first, the threshold drops the rest; another user's memory
  // with the same words never shows.
  Json found = search("green tea", "u1");
  // All three of u1's memories are returned and u2's "Likes coffee a lot" is not.
  ASSERT_EQ(found["results"].size(), 3u);
  EXPECT_EQ(found["results"][0]["memory"], "Likes green tea");
  const double top = found["results"][0]["score"];
  EXPECT_LE(top, 1.0);
  // Strictly greater: the best match comes first.
  EXPECT_GT(top, found["results"][1]["score"].get<double>());
  // A threshold equal to the top score still keeps that row, so the comparison includes equality.
  EXPECT_EQ(texts(search("green tea", "u1", top)), std::vector<std::string>{"Likes green tea"});
  EXPECT_EQ(found["results"][0]["user_id"], "u1");
  EXPECT_EQ(found["results"][0]["agent_id"], "a1");
  EXPECT_EQ(found["results"][0]["metadata"]["source"], "u1");

  // Get and update keep the identity; delete writes history and an unknown id fails.
  const std::string id = found["results"][0]["id"];
  // The metadata names user u2, but the expected row below still belongs to u1.
  Json updated = run(engine_->update(id, "Likes jasmine tea", Json{{"user_id", "u2"}, {"mood", "calm"}}));
  EXPECT_EQ(updated["user_id"], "u1");
  Json got = run(engine_->get(id));
  EXPECT_EQ(got["memory"], "Likes jasmine tea");
  // The stored metadata is replaced by the given keys without the identity key.
  EXPECT_EQ(got["metadata"], (Json{{"mood", "calm"}}));
  EXPECT_NE(got["updated_at"], nullptr);
  // Deleting an id that does not exist raises ValueError.
  EXPECT_THROW(run(engine_->delete_("no-such-memory")), zelk::ValueError);

  // All deletes are started as tasks before any is joined, so they overlap on the one loop.
  std::vector<aio::TaskHandle<Json>> deletes;
  const Json remaining = get_all("u1");
  ASSERT_EQ(remaining["results"].size(), 3u);
  for (const auto& row : remaining["results"]) deletes.push_back(loop_.create_task(engine_->delete_(row["id"])));
  for (auto& task : deletes) run(task.join());
  EXPECT_TRUE(get_all("u1")["results"].empty());
  // Expected history: the verbatim ADD, the UPDATE from inference, the explicit update, then the
  // DELETE.
  Json history = run(engine_->history(id));
  std::vector<std::string> kinds;
  for (const auto& row : history) kinds.push_back(row["event"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"ADD", "UPDATE", "UPDATE", "DELETE"}));
}

// The name generator gives the two instances the readable suffixes "Older" and "Newer".
INSTANTIATE_TEST_SUITE_P(BothReadGenerations, EngineOnElasticsearch,
                         ::testing::Values(mem0::ReadGeneration::V1, mem0::ReadGeneration::V2),
                         [](const auto& info) { return info.param == mem0::ReadGeneration::V1 ? "Older" : "Newer"; });

}  // namespace
}  // namespace engine_test
