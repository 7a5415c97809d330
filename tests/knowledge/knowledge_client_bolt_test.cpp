// The knowledge client on the Neo4j graph data store, over Bolt, against the loopback Neo4j
// server: every statement it sends must be one the server knows by its exact text.
#include <zelk_memory/knowledge/stores.hpp>

#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_memory/knowledge/stores/detail/graph_store_format.hpp>
#include <zelk_testing/neo4j_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk_core::Edge;
using zelk_core::Node;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeDeleteTarget;
using zelk_memory::knowledge::models::KnowledgeSeed;
using zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient;
using Texts = std::vector<std::string>;

GraphContribution row(const std::string& memory_id, bool with_paris, Json metadata = Json::object()) {
  std::vector<Node> nodes = {{.id = "Bob", .type = "Person", .metadata = std::nullopt}};
  std::vector<Edge> edges;
  if (with_paris) {
    nodes.push_back({.id = "Paris", .type = "City", .metadata = std::nullopt});
    edges.push_back({.id = "e", .type = "LIVES_IN", .source_id = "Bob", .target_id = "Paris",
                     .metadata = Json{{"since", 2020}}});
  }
  return GraphContribution({.source_id = "kg-memory-row:" + memory_id,
                            .user_id = "u1",
                            .nodes = std::move(nodes),
                            .edges = std::move(edges),
                            .metadata = std::move(metadata)});
}

KnowledgeDeleteTarget target(const std::string& memory_id, Json metadata = Json::object()) {
  return KnowledgeDeleteTarget({.memory_id = memory_id, .source_id = "kg-memory-row:" + memory_id, .metadata = std::move(metadata)});
}

KnowledgeSeed seed(const std::string& name) {
  return KnowledgeSeed({.node_properties = Json{{"name", name}}, .seed_text = name, .source = "text_to_graph"});
}

Json node(const zelk::testing::Neo4jServer& server, const std::string& id) {
  for (const auto& n : server.nodes()) {
    if (n["properties"].value("id", "") == id) return n["properties"];
  }
  return nullptr;
}

const std::string kBob = "memory:u1:person:bob";
const std::string kParis = "memory:u1:city:paris";

TEST(KnowledgeClientOverBolt, EveryOperationRunsOnTheServersStatements) {
  for (int version : {54, 44}) {
    SCOPED_TRACE(version);
    zelk::testing::Neo4jServer server({.max_version = version, .chunk_size = 9});
    auto store = std::make_shared<zelk_datastore::Neo4jGraphDataStore>(server.uri("neo4j"), "neo4j", "zelk-test", 2,
                                                                       zelk_datastore::Neo4jGraphDataStoreOptions{.max_retries = 0});
    GraphDataStoreKnowledgeClient client(store);
    aio::EventLoop loop;

    // Two rows that mention Bob, written at once: both stay owners.
    loop.run_until_complete(aio::gather(client.upsert_contribution(row("m1", true)), client.upsert_contribution(row("m2", false))));
    EXPECT_EQ(node(server, kBob)["kg_owner_source_ids"].get<Texts>().size(), 2u);
    EXPECT_EQ(node(server, kParis)["kg_owner_source_ids"], Json({"kg-memory-row:m1"}));

    auto facts = loop.run_until_complete(client.traverse({seed("Bob")}, {.user_id = "u1", .depth = 1}));
    ASSERT_FALSE(facts.empty());
    EXPECT_EQ(facts[0].text(), "Bob -[LIVES_IN]-> Paris");
    EXPECT_EQ(facts[0].metadata()["since"], 2020);
    EXPECT_TRUE(loop.run_until_complete(client.traverse({seed("Bob")}, {.user_id = "u2"})).empty());

    // Replace drops Paris and the relationship; delete then removes what no row holds.
    loop.run_until_complete(client.replace_contribution(row("m1", false)));
    EXPECT_TRUE(server.relationships().empty());
    EXPECT_TRUE(node(server, kParis).is_null());
    loop.run_until_complete(client.delete_contribution(target("m1")));
    EXPECT_EQ(node(server, kBob)["kg_owner_source_ids"], Json({"kg-memory-row:m2"}));
    loop.run_until_complete(client.delete_contribution(target("m2")));
    EXPECT_TRUE(server.nodes().empty());

    // The application-scoped statements, with the id stored trimmed.
    const Json scoped = {{"app_id", "  app-1  "}};
    loop.run_until_complete(client.upsert_contribution(row("m3", true, scoped)));
    EXPECT_EQ(node(server, kBob)["app_id"], "app-1");
    loop.run_until_complete(client.delete_contribution(target("m3", Json{{"app_id", "app-2"}})));
    EXPECT_EQ(server.nodes().size(), 2u);
    loop.run_until_complete(client.delete_contribution(target("m3", scoped)));
    EXPECT_TRUE(server.nodes().empty());
    loop.run_until_complete(client.aclose());

    bool app_scoped_sent = false;
    for (const auto& statement : server.statements()) {
      app_scoped_sent = app_scoped_sent || statement.query.find("AND n.app_id = $app_id") != std::string::npos;
    }
    EXPECT_TRUE(app_scoped_sent);
  }
}

// The server holds its own copy of the sixteen statement texts: each constant of the client must
// be one of them, byte for byte (a known text without its parameters is ParameterMissing, an
// unknown one SyntaxError).
TEST(KnowledgeClientOverBolt, EveryStatementConstantIsKnownByTheServer) {
  namespace format = zelk_memory::knowledge::stores::detail;
  const std::string* statements[] = {
      &format::FETCH_EXISTING_NODES_QUERY,                  &format::FETCH_EXISTING_NODES_WITH_APP_ID_QUERY,
      &format::FETCH_EXISTING_RELATIONSHIPS_QUERY,          &format::FETCH_EXISTING_RELATIONSHIPS_WITH_APP_ID_QUERY,
      &format::FETCH_CONTRIBUTION_NODES_QUERY,              &format::FETCH_CONTRIBUTION_NODES_WITH_APP_ID_QUERY,
      &format::FETCH_CONTRIBUTION_RELATIONSHIPS_QUERY,      &format::FETCH_CONTRIBUTION_RELATIONSHIPS_WITH_APP_ID_QUERY,
      &format::UPDATE_NODE_OWNERS_QUERY,                    &format::UPDATE_NODE_OWNERS_WITH_APP_ID_QUERY,
      &format::UPDATE_RELATIONSHIP_OWNERS_QUERY,            &format::UPDATE_RELATIONSHIP_OWNERS_WITH_APP_ID_QUERY,
      &format::DELETE_RELATIONSHIP_BY_KEY_QUERY,            &format::DELETE_RELATIONSHIP_BY_KEY_WITH_APP_ID_QUERY,
      &format::DELETE_ORPHAN_NODE_BY_ID_QUERY,              &format::DELETE_ORPHAN_NODE_BY_ID_WITH_APP_ID_QUERY,
  };
  zelk::testing::Neo4jServer server;
  zelk_datastore::Neo4jGraphDataStore store(server.uri(), "neo4j", "zelk-test", 1, {.max_retries = 0});
  aio::EventLoop loop;
  for (const std::string* statement : statements) {
    try {
      loop.run_until_complete(store.query(*statement, Json::object()));
      ADD_FAILURE() << "ran without parameters: " << *statement;
    } catch (const zelk_datastore::Neo4jError& error) {
      EXPECT_EQ(error.code(), "Neo.ClientError.Statement.ParameterMissing") << *statement;
    }
  }
  try {
    loop.run_until_complete(store.query(format::FETCH_EXISTING_NODES_QUERY + " ", Json::object()));
    ADD_FAILURE() << "a changed text ran";
  } catch (const zelk_datastore::Neo4jError& error) {
    EXPECT_EQ(error.code(), "Neo.ClientError.Statement.SyntaxError");
  }
}

}  // namespace
