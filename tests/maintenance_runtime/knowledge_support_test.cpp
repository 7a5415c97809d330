// The knowledge support of a maintenance run: built only when the configuration has a knowledge
// graph, from the default builders, with a knowledge client the run can close.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/errors.hpp>
#include <zelk_memory/config.hpp>
#include "knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "memory_maintenance/runtime/knowledge_support.hpp"
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/fake_memory_client.hpp>

namespace zelk_memory::memory_maintenance::runtime {
namespace {

using builder::memory_manager::MemoryManagerConfig;
using builder::memory_manager::MemoryManagerConfigBuilder;
using zelk::ValueMap;

class KnowledgeSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
                             "KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON",
                             "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON",
                             "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD",
                             "NEO4J_MAX_CONNECTION_POOL_SIZE", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
      env_.unset(name);
    }
  }
  std::shared_ptr<zelk::testing::FakeMemoryClient> client_ = std::make_shared<zelk::testing::FakeMemoryClient>();
  zelk::testing::EnvGuard env_;
};

// A complete memory configuration; the knowledge graph is added by the caller.
void memory_config(MemoryManagerConfigBuilder& builder) {
  builder.set_provider_config("memory_store", "elasticsearch",
                              ValueMap{{"host", "http://127.0.0.1:1"}, {"collection_name", "memories"}, {"embedding_model_dims", 8}});
  builder.set_provider_config("embedding", "openai", ValueMap{{"model", "e"}, {"api_key", "k"}, {"embedding_dims", 8}});
  builder.set_provider_config("llm", "openai", ValueMap{{"model", "m"}, {"api_key", "k"}});
}

const ValueMap kGraph{{"text_to_graph", ValueMap{{"model_id", "gpt-x"}, {"credentials", ValueMap{{"api_key", "k"}}}}},
                      {"graph_data_store", ValueMap{{"config", ValueMap{{"uri", "bolt://127.0.0.1:1"}, {"user", "neo4j"},
                                                                         {"password", "x"}}}}}};

TEST_F(KnowledgeSupport, NoKnowledgeGraphBuildsNothing) {
  // Without a section nothing is built, so a section without settings raises nothing either.
  for (const zelk::Value& config : {zelk::Value(), zelk::Value(ValueMap{}), zelk::Value(ValueMap{{"knowledge_graph", ValueMap{}}}),
                                    zelk::Value(ValueMap{{"knowledge_graph", "yes"}})}) {
    EXPECT_FALSE(build_memory_maintenance_knowledge_support(client_, config));
  }
  MemoryManagerConfigBuilder builder;
  memory_config(builder);
  EXPECT_FALSE(build_memory_maintenance_knowledge_support(client_, builder.build()));
  EXPECT_FALSE(build_memory_maintenance_knowledge_support(client_, std::shared_ptr<const MemoryManagerConfig>()));
}

TEST_F(KnowledgeSupport, AKnowledgeGraphGivesAnOrchestratorAndAClientTheRunCanClose) {
  MemoryManagerConfigBuilder builder;
  memory_config(builder);
  builder.knowledge_graph.text_to_graph.openai({.model_id = "gpt-x", .api_key = "k"});
  builder.knowledge_graph.graph_data_store.neo4j({.uri = "bolt://127.0.0.1:1", .user = "neo4j", .password = "x"});
  for (const backends::MemoryConfigInput& config :
       {backends::MemoryConfigInput(zelk::Value(ValueMap{{"knowledge_graph", kGraph}})),
        backends::MemoryConfigInput(builder.build())}) {
    const auto support = build_memory_maintenance_knowledge_support(client_, config);
    ASSERT_TRUE(support);
    EXPECT_TRUE(support->coordinator);
    auto* graph = dynamic_cast<knowledge::stores::GraphDataStoreKnowledgeClient*>(support->knowledge_client.get());
    EXPECT_NE(graph, nullptr);  // whose close() releases its store
  }
}

TEST_F(KnowledgeSupport, TheBuildersErrorsReachTheCaller) {
  // No model: the extractor's error, before the graph store's settings are looked at.
  EXPECT_THROW(build_memory_maintenance_knowledge_support(
                   client_, zelk::Value(ValueMap{{"knowledge_graph", ValueMap{{"graph_data_store", ValueMap{}}}}})),
               zelk::ValueError);
  try {
    build_memory_maintenance_knowledge_support(client_, zelk::Value(ValueMap{{"knowledge_graph", ValueMap{{"x", 1}}}}));
    FAIL();
  } catch (const zelk::ValueError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Knowledge graph requires one LLM configuration.", 0), 0u);
  }
  ValueMap unsupported = kGraph;
  unsupported["graph_data_store"] = ValueMap{{"provider", "memgraph"}};
  try {
    build_memory_maintenance_knowledge_support(client_, zelk::Value(ValueMap{{"knowledge_graph", unsupported}}));
    FAIL();
  } catch (const zelk::ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Unsupported knowledge graph store provider: memgraph");
  }
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::runtime
