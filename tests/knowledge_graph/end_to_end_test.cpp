// The knowledge graph end to end: memories kept by the in-process engine (Elasticsearch test
// server, model stand-in), their graph extracted by the model stand-in and written to the Neo4j
// test server over Bolt by the default builders' components, then one hybrid search.
#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include "knowledge/builders.hpp"
#include "knowledge/constants.hpp"
#include "knowledge/extractors.hpp"
#include "knowledge/retrieval.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using zelk::ValueMap;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;
namespace knowledge = zelk_memory::knowledge;

TEST(KnowledgeGraphEndToEnd, AddedConversationIsFoundAsMemoryAndFact) {
  // The guard scopes the environment changes; unsetting these variables keeps host values for the
  // knowledge graph model, allowed types, store provider and Neo4j pool size out of the settings
  // and builders used below.
  zelk::testing::EnvGuard env;
  for (const char* name : {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
                           "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON",
                           "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "KNOWLEDGE_GRAPH_STORE_PROVIDER",
                           "NEO4J_MAX_CONNECTION_POOL_SIZE"})
    env.unset(name);
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
  zelk::testing::Neo4jServer neo4j;

  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
  MemoryManager manager(zelk_memory::memory_manager::MemoryManagerOptions{.config = builder.build()});
  // The retriever gets the manager's own memory client, so it searches the same store that the add
  // below writes to.
  auto memory_client = zelk::testing::MemoryManagerTestAccess::client(manager);

  // The knowledge graph section as a caller writes it; the Neo4j user and password come from
  // the environment.
  env.set("NEO4J_USER", "neo4j").set("NEO4J_PASSWORD", "zelk-test");
  // The map holds only the model id, the credentials and the Bolt URI; the variables set just
  // above have to be in place before the store settings are read from it.
  const ValueMap config{{"text_to_graph", ValueMap{{"model_id", "gpt-5-nano"},
                                                   {"credentials", ValueMap{{"api_key", "test-key"}, {"base_url", models.base_url()}}}}},
                        {"graph_data_store", ValueMap{{"config", ValueMap{{"uri", neo4j.uri("bolt")}}}}}};
  auto extractor = knowledge::builders::build_default_text_to_graph_extractor(
      knowledge::builders::read_text_to_graph_settings(config));
  auto graph = knowledge::builders::build_default_knowledge_client(knowledge::builders::read_graph_data_store_settings(config));
  auto resolver = std::make_shared<knowledge::extractors::TextToGraphKnowledgeSeedResolver>(extractor);
  knowledge::retrieval::HybridMemoryRetriever retriever(
      {.memory_client = memory_client, .knowledge_client = graph, .seed_resolver = resolver});

  zelk::aio::EventLoop loop;
  // The coroutine yields the found chunks together with the ids of those among them that are
  // memories; structured binding splits the pair.
  const auto [found, memory_ids] = loop.run_until_complete(
      [&]() -> zelk::aio::Task<std::pair<std::vector<zelk_core::Chunk>, std::vector<std::string>>> {
        const std::vector<Message> messages = {Message::user("Alice works at Acme")};
        // Each returned row gets its own extraction and contribution below, so the graph stays
        // tied to the memory rows.
        const auto rows = co_await manager.add("alice", "tutor", {.messages = messages, .infer = false});
        for (const auto& row : rows) {
          // Passing the row id as source_id gives the extracted payload that row's identity.
          auto payload = co_await extractor->extract(messages, "alice", "tutor", {.source_id = row.id});
          // The contribution's source id is the memory row prefix, a colon, then the row id.
          co_await graph->upsert_contribution(knowledge::extractors::GraphContributionFactory::build(
              {.source_id = std::string(knowledge::KG_MEMORY_ROW_SOURCE_PREFIX) + ":" + row.id,
               .user_id = "alice", .agent_id = "tutor", .payload = std::move(payload)}));
        }
        // The search is scoped to the same user and agent the memory and the graph were written
        // under.
        co_return co_await retriever.search_with_memory_ids(
            "How is Alice connected to Acme?", {.user_id = "alice", .agent_id = "tutor", .threshold = 0.0, .top_k = 5});
      }());
  loop.close();

  // The responder's graph for "Alice works at Acme" is two nodes joined by one relationship.
  EXPECT_EQ(neo4j.nodes().size(), 2u);
  ASSERT_EQ(neo4j.relationships().size(), 1u);
  EXPECT_EQ(neo4j.relationships()[0]["type"], "WORKS_AT");

  // Exactly two results: the stored memory and the single fact from the graph.
  ASSERT_EQ(found.size(), 2u);
  // The fact gains the relational boost; the memory keeps its similarity. Both are there, in
  // score order, and only the memory is reported as one.
  const auto fact = std::find_if(found.begin(), found.end(), [](const auto& c) { return c.content == "Alice -[WORKS_AT]-> Acme"; });
  ASSERT_NE(fact, found.end());
  // With no similarity of its own, the fact's whole score is the 0.15 given to a "how ...
  // connected" query.
  EXPECT_DOUBLE_EQ(*fact->score, 0.15);
  const auto memory = std::find_if(found.begin(), found.end(), [](const auto& c) { return c.content == "Alice works at Acme"; });
  ASSERT_NE(memory, found.end());
  // The fact is left out of memory_ids even though it is among the results.
  EXPECT_EQ(memory_ids, std::vector<std::string>{memory->id});
  // The two results come back in descending score order.
  EXPECT_GE(*found[0].score, *found[1].score);
}

}  // namespace
