// The knowledge support of a maintenance run: built only when the configuration read at
// registration has a knowledge graph, from the default builders, with a knowledge client the run
// can close.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/errors.hpp>
#include <zelk_memory/config.hpp>
#include "knowledge/stores/graph_data_store_knowledge_client.hpp"
#include "memory_maintenance/runtime/knowledge_support.hpp"
#include "memory_maintenance/runtime/registration.hpp"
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

// A mapping with a maintenance target (a persistent history file) besides `entries`.
zelk::Value with_target(ValueMap entries) {
  entries.set("history_db_path", "/tmp/zelk-knowledge-support/history.db");
  return zelk::Value(std::move(entries));
}

// The run's knowledge support from what a registration reads of `config`.
std::optional<MemoryMaintenanceKnowledgeSupport> support_of(std::shared_ptr<clients::BaseMemoryClient> client,
                                                            const backends::MemoryConfigInput& config) {
  const auto read = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config));
  EXPECT_TRUE(read);
  return build_memory_maintenance_knowledge_support(
      std::move(client), read ? read->knowledge_graph : std::optional<MemoryMaintenanceKnowledgeGraph>());
}

TEST_F(KnowledgeSupport, NoKnowledgeGraphBuildsNothing) {
  // Without a section nothing is built, so a section without settings raises nothing either.
  for (const zelk::Value& config : {with_target({}), with_target({{"knowledge_graph", ValueMap{}}}),
                                    with_target({{"knowledge_graph", "yes"}})}) {
    EXPECT_FALSE(support_of(client_, config));
  }
  MemoryManagerConfigBuilder builder;
  memory_config(builder);
  EXPECT_FALSE(support_of(client_, builder.build()));
  EXPECT_FALSE(build_memory_maintenance_knowledge_support(client_, std::nullopt));
}

TEST_F(KnowledgeSupport, AKnowledgeGraphGivesAnOrchestratorAndAClientTheRunCanClose) {
  MemoryManagerConfigBuilder builder;
  memory_config(builder);
  builder.knowledge_graph.text_to_graph.openai({.model_id = "gpt-x", .api_key = "k"});
  builder.knowledge_graph.graph_data_store.neo4j({.uri = "bolt://127.0.0.1:1", .user = "neo4j", .password = "x"});
  for (const backends::MemoryConfigInput& config :
       {backends::MemoryConfigInput(with_target({{"knowledge_graph", kGraph}})),
        backends::MemoryConfigInput(builder.build())}) {
    const auto support = support_of(client_, config);
    ASSERT_TRUE(support);
    EXPECT_TRUE(support->coordinator);
    auto* graph = dynamic_cast<knowledge::stores::GraphDataStoreKnowledgeClient*>(support->knowledge_client.get());
    EXPECT_NE(graph, nullptr);  // whose close() releases its store
  }
}

TEST_F(KnowledgeSupport, TheBuildersErrorsReachTheCaller) {
  // No model: the extractor's error, before the graph store's settings are looked at.
  EXPECT_THROW(support_of(client_, with_target({{"knowledge_graph", ValueMap{{"graph_data_store", ValueMap{}}}}})),
               zelk::ValueError);
  try {
    support_of(client_, with_target({{"knowledge_graph", ValueMap{{"x", 1}}}}));
    FAIL();
  } catch (const zelk::ValueError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Knowledge graph requires one LLM configuration.", 0), 0u);
  }
  ValueMap unsupported = kGraph;
  unsupported["graph_data_store"] = ValueMap{{"provider", "memgraph"}};
  try {
    support_of(client_, with_target({{"knowledge_graph", unsupported}}));
    FAIL();
  } catch (const zelk::ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "Unsupported knowledge graph store provider: memgraph");
  }
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::runtime
