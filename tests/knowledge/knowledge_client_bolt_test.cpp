// The statements of the knowledge client against the loopback Neo4j server's own copy of them.
#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include "knowledge/stores/detail/graph_store_format.hpp"
#include <zelk_testing/neo4j_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;

// The server holds its own copy of the client's statement texts: each constant of the client must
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
      &format::LOCK_NODES_QUERY,                            &format::LOCK_NODES_FOR_UPSERT_QUERY,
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
