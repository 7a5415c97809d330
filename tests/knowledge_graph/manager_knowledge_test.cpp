// The memory manager with a knowledge graph configured: construction refuses a knowledge graph
// without a model, and the in-process road (Elasticsearch test server, model stand-in) keeps the
// Neo4j test server's graph in step with the memories through add, search, update and delete.
#include <gtest/gtest.h>

#include <algorithm>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder;
using zelk_memory::memory_manager::MemoryManager;
using Texts = std::vector<std::string>;

// With these unset, only the builder decides whether a knowledge graph model and store exist, so
// the refusal below cannot be satisfied by a model id in the environment.
void clear_knowledge_environment(zelk::testing::EnvGuard& env) {
  for (const char* name : {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS",
                           "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON",
                           "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON",
                           "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_MAX_CONNECTION_POOL_SIZE"})
    env.unset(name);
}

void memory_config(MemoryManagerConfigBuilder& builder, const zelk::testing::ElasticsearchServer& es,
                   const zelk::testing::OpenAIModelServer& models) {
  zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
}

TEST(ManagerKnowledgeGraph, AKnowledgeGraphWithoutModelIsRefusedAtConstruction) {
  zelk::testing::EnvGuard env;
  clear_knowledge_environment(env);
  zelk::testing::ElasticsearchServer es;
  zelk::testing::OpenAIModelServer models;
  MemoryManagerConfigBuilder builder;
  memory_config(builder, es, models);
  // The store is set while text_to_graph is left empty, so the config has a graph but no model.
  builder.knowledge_graph.graph_data_store.neo4j({.uri = "bolt://127.0.0.1:1", .user = "neo4j", .password = "x"});
  try {
    MemoryManager manager({.config = builder.build()});
    FAIL() << "constructed";
  } catch (const zelk::ValueError& error) {
    // The message names the two config keys and the environment variable that can each supply the
    // model.
    EXPECT_EQ(std::string(error.what()),
              "Knowledge graph requires one LLM configuration. Set config.knowledge_graph.text_to_graph.lm_invoker, "
              "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.");
  }
}

// The facts of the graph as "Source -[TYPE]-> Target", sorted.
Texts facts_of(const zelk::testing::Neo4jServer& neo4j) {
  // Element ids map to the "name" property, or "" when a node has none; a relationship whose end
  // is missing from the map also gets an empty name, because operator[] inserts one.
  std::map<std::string, std::string> names;
  for (const auto& node : neo4j.nodes()) names[node["element_id"].get<std::string>()] = node["properties"].value("name", "");
  Texts facts;
  for (const auto& r : neo4j.relationships()) {
    facts.push_back(names[r["start"].get<std::string>()] + " -[" + r["type"].get<std::string>() + "]-> " +
                    names[r["end"].get<std::string>()]);
  }
  std::sort(facts.begin(), facts.end());
  return facts;
}

TEST(ManagerKnowledgeGraph, TheGraphFollowsTheMemories) {
  zelk::testing::EnvGuard env;
  clear_knowledge_environment(env);
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
  zelk::testing::Neo4jServer neo4j;

  MemoryManagerConfigBuilder builder;
  memory_config(builder, es, models);
  // With both the model and the store configured, the manager extracts and writes the graph itself
  // on add, update and delete, and the test calls no extractor.
  builder.knowledge_graph.text_to_graph.openai({.model_id = "gpt-5-nano", .api_key = "test-key", .base_url = models.base_url()});
  builder.knowledge_graph.graph_data_store.neo4j({.uri = neo4j.uri("bolt"), .user = "neo4j", .password = "zelk-test"});
  MemoryManager manager({.config = builder.build()});

  zelk::aio::EventLoop loop;
  auto run = [&](auto task) { return loop.run_until_complete(std::move(task)); };
  // infer false stores each message as its own memory; each add returns one row.
  const auto alice = run(manager.add("alice", "tutor", {.messages = {{Message::user("Alice works at Acme")}}, .infer = false}));
  const auto bob = run(manager.add("alice", "tutor", {.messages = {{Message::user("Bob works at Acme")}}, .infer = false}));
  ASSERT_EQ(alice.size(), 1u);
  ASSERT_EQ(bob.size(), 1u);
  // Each add wrote its own fact, and the Neo4j server holds both.
  EXPECT_EQ(facts_of(neo4j), (Texts{"Alice -[WORKS_AT]-> Acme", "Bob -[WORKS_AT]-> Acme"}));

  // One search answers the memory and the graph's fact; only the memory counts as one.
  const auto found = run(manager.search("Where does Alice work at Acme?",
                                        {.user_id = "alice", .agent_id = "tutor", .threshold = 0.0, .top_k = 10}));
  Texts contents;
  for (const auto& chunk : found) contents.push_back(chunk.content);
  EXPECT_NE(std::find(contents.begin(), contents.end(), "Alice works at Acme"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "Alice -[WORKS_AT]-> Acme"), contents.end());

  // The updated memory's facts follow its text; Bob's stay.
  ASSERT_TRUE(run(manager.update(alice[0].id, {.new_content = "Alice lives in Paris", .user_id = "alice", .agent_id = "tutor"})));
  EXPECT_EQ(facts_of(neo4j), (Texts{"Alice -[LIVES_IN]-> Paris", "Bob -[WORKS_AT]-> Acme"}));

  // Deleting it takes its facts; Bob's memory and facts stay.
  const auto deleted = run(manager.delete_({.memory_ids = Texts{alice[0].id}, .user_id = "alice", .agent_id = "tutor"}));
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(facts_of(neo4j), (Texts{"Bob -[WORKS_AT]-> Acme"}));
  // Only Bob's memory remains for this user and agent.
  const auto left = run(manager.list_memories({.user_id = "alice", .agent_id = "tutor"}));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, bob[0].id);
  loop.close();
}

}  // namespace
