// The Neo4j graph data store over Bolt against the loopback Neo4j server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <tuple>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/json.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/temp_dir.hpp>

namespace {

using zelk::Json;
using zelk_core::Edge;
using zelk_core::Node;
using zelk_datastore::Neo4jError;
using zelk_datastore::Neo4jGraphDataStore;
using zelk_datastore::Neo4jGraphDataStoreOptions;
using zelk_datastore::ServiceUnavailable;
using zelk_testing_server = zelk::testing::Neo4jServer;

constexpr const char* kPassword = "zelk-test";

// A statement of the knowledge client, as the server knows it.
const std::string kFetchContributionNodes =
    "\nMATCH (n)\nWHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])\n   OR n.kg_source_id = $source_id)\n"
    "  AND n.graph_namespace = $graph_namespace\n\nRETURN DISTINCT n.id AS id, properties(n) AS properties\n";

Neo4jGraphDataStoreOptions fast(int retries = 2) {
  return {.timeout_seconds = 5.0, .max_retries = retries, .retry_delay_seconds = 0.0};
}

class Neo4jStoreTest : public ::testing::Test {
 protected:
  // Answers in chunks of 7 bytes with keep-alive chunks between them.
  zelk_testing_server server_{{.chunk_size = 7}};
  zelk::aio::EventLoop loop_;

  template <class T>
  T run(zelk::aio::Task<T> task) {
    return loop_.run_until_complete(std::move(task));
  }
  void run(zelk::aio::Task<void> task) { loop_.run_until_complete(std::move(task)); }

  Neo4jGraphDataStore store(std::string scheme = "bolt", std::int64_t pool = 4, Neo4jGraphDataStoreOptions options = fast()) {
    return Neo4jGraphDataStore(server_.uri(scheme), "neo4j", kPassword, pool, options);
  }

  Json node_properties(const std::string& id) {
    for (const auto& node : server_.nodes()) {
      if (node["properties"].value("id", "") == id) return node["properties"];
    }
    return nullptr;
  }
};

TEST_F(Neo4jStoreTest, UpsertNodeReplacesPropertiesAndKeepsTheId) {
  auto graph = store();
  run(graph.upsert_node({.id = "bob", .type = "person", .metadata = Json{{"age", 41}, {"tags", {"a", "b"}}}}));
  EXPECT_EQ(node_properties("bob"), (Json{{"id", "bob"}, {"age", 41}, {"tags", {"a", "b"}}}));
  // The second upsert replaces every property; an "id" entry of the metadata cannot move the node.
  run(graph.upsert_node({.id = "bob", .type = "person", .metadata = Json{{"city", "Paris"}, {"id", "other"}, {"gone", nullptr}}}));
  EXPECT_EQ(server_.nodes().size(), 1u);
  EXPECT_EQ(node_properties("bob"), (Json{{"id", "bob"}, {"city", "Paris"}}));
  run(graph.upsert_node({.id = "eve", .type = "person", .metadata = std::nullopt}));
  EXPECT_EQ(node_properties("eve"), (Json{{"id", "eve"}}));

  auto statements = server_.statements();
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].parameters, (Json{{"id", "bob"}, {"properties", {{"id", "bob"}, {"age", 41}, {"tags", {"a", "b"}}}}}));
  EXPECT_THROW(run(graph.upsert_node({.id = "x", .type = "t", .metadata = Json::array()})), zelk::TypeError);
}

TEST_F(Neo4jStoreTest, UpsertRelationshipQuotesItsTypeAndReplacesProperties) {
  auto graph = store();
  run(graph.upsert_node({.id = "a", .type = "t", .metadata = Json{{"name", "A"}}}));
  run(graph.upsert_relationship({.id = "e1", .type = "LIVES_IN", .source_id = "a", .target_id = "b", .metadata = Json{{"since", 2020}}}));
  run(graph.upsert_relationship({.id = "e1", .type = "LIVES_IN", .source_id = "a", .target_id = "b", .metadata = Json{{"w", 1}}}));
  // A type that would end the quoted name travels inside it, backticks doubled.
  std::string hostile = "X`]->(b) DETACH DELETE a //";
  run(graph.upsert_relationship({.id = "e2", .type = hostile, .source_id = "a", .target_id = "b", .metadata = std::nullopt}));

  Json relationships = server_.relationships();
  ASSERT_EQ(relationships.size(), 2u);
  EXPECT_EQ(relationships[0]["type"], "LIVES_IN");
  EXPECT_EQ(relationships[0]["properties"], (Json{{"w", 1}}));
  EXPECT_EQ(relationships[1]["type"], hostile);
  EXPECT_EQ(server_.nodes().size(), 2u);  // the missing end node was created
  EXPECT_EQ(node_properties("a"), (Json{{"id", "a"}, {"name", "A"}}));
  EXPECT_NE(server_.statements().back().query.find("[r:`X``]->(b) DETACH DELETE a //`]"), std::string::npos);

  EXPECT_THROW(run(graph.upsert_relationship({.id = "e", .type = "", .source_id = "a", .target_id = "b"})), zelk::ValueError);
  EXPECT_THROW(run(graph.upsert_relationship({.id = "e", .type = "A\\u0060", .source_id = "a", .target_id = "b"})),
               zelk::ValueError);
  // What Neo4j refuses as a property value is refused by the server, not silently flattened.
  try {
    run(graph.upsert_relationship({.id = "e", .type = "T", .source_id = "a", .target_id = "b", .metadata = Json{{"m", {{"k", 1}}}}}));
    FAIL() << "a map property was stored";
  } catch (const Neo4jError& error) {
    EXPECT_EQ(error.code(), "Neo.ClientError.Statement.TypeError");
  }
}

TEST_F(Neo4jStoreTest, TraversalAnswersNodesAndRelationshipsWithinTheDepth) {
  auto graph = store();
  for (const char* id : {"a", "b", "c", "d"}) run(graph.upsert_node({.id = id, .type = "t", .metadata = Json{{"ns", "m"}}}));
  run(graph.upsert_relationship({.id = "1", .type = "R", .source_id = "a", .target_id = "b"}));
  run(graph.upsert_relationship({.id = "2", .type = "S", .source_id = "c", .target_id = "b"}));  // walked backwards
  run(graph.upsert_relationship({.id = "3", .type = "R", .source_id = "c", .target_id = "d"}));

  auto result = run(graph.traverse_graph(Json{{"id", "a"}, {"ns", "m"}}, 2));
  std::vector<std::string> names;
  for (const auto& node : result.nodes) names.push_back(node["properties"]["id"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(result.relationships.size(), 2u);
  const Json& second = result.relationships[1];
  EXPECT_EQ(second["type"], "S");
  EXPECT_EQ(second["start_node"], result.nodes[2]["id"]);  // c -> b, as stored
  EXPECT_EQ(second["end_node"], result.nodes[1]["id"]);
  EXPECT_TRUE(second["id"].is_string());  // element ids on Bolt 5
  EXPECT_EQ(server_.statements().back().parameters, (Json{{"node_properties", {{"id", "a"}, {"ns", "m"}}}}));

  auto only_start = run(graph.traverse_graph(Json{{"id", "a"}}, 0));
  EXPECT_EQ(only_start.nodes.size(), 1u);
  EXPECT_TRUE(only_start.relationships.empty());
  EXPECT_TRUE(run(graph.traverse_graph(Json{{"id", "nobody"}}, 3)).nodes.empty());
  EXPECT_THROW(run(graph.traverse_graph(Json{{"id", "a"}}, -1)), zelk::ValueError);
  EXPECT_THROW(run(graph.traverse_graph(Json::array(), 1)), zelk::TypeError);
}

// The server answers one record per path, depth first, with a node on every path through it.
// The store keeps each node and relationship once, nearest the start first (by the shortest path
// it is on), whatever order the paths came in.
TEST_F(Neo4jStoreTest, TraversalPathsMergeIntoEachRecordOnceNearestFirst) {
  auto graph = store();
  run(graph.upsert_node({.id = "hub", .type = "t", .metadata = Json{{"owners", std::vector<std::string>(50, "m")}}}));
  const std::tuple<const char*, const char*, const char*> relationships[] = {
      {"a", "WORKS_AT", "hub"}, {"p1", "WORKS_AT", "hub"}, {"p2", "WORKS_AT", "hub"}, {"p3", "WORKS_AT", "hub"},
      {"hub", "NEAR", "z"},     {"a", "LIVES_IN", "z"},
  };
  for (const auto& [source, type, target] : relationships) {
    run(graph.upsert_relationship({.id = "", .type = type, .source_id = source, .target_id = target}));
  }
  // Paths from a: [a] [a hub] [a hub p1] [a hub p2] [a hub p3] [a hub z] [a z] [a z hub].
  auto result = run(graph.traverse_graph(Json{{"id", "a"}}, 2));
  std::map<Json, std::string> name_of;
  std::vector<std::string> nodes;
  for (const Json& node : result.nodes) {
    nodes.push_back(node["properties"]["id"]);
    name_of[node["id"]] = nodes.back();
  }
  EXPECT_EQ(nodes, (std::vector<std::string>{"a", "hub", "z", "p1", "p2", "p3"}));
  EXPECT_EQ(result.nodes[1]["properties"]["owners"].size(), 50u);
  std::vector<std::string> walked;
  for (const Json& r : result.relationships) {
    walked.push_back(name_of[r["start_node"]] + "-" + r["type"].get<std::string>() + "->" + name_of[r["end_node"]]);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a-WORKS_AT->hub", "a-LIVES_IN->z", "p1-WORKS_AT->hub", "p2-WORKS_AT->hub",
                                              "p3-WORKS_AT->hub", "hub-NEAR->z"}));
}

TEST_F(Neo4jStoreTest, QueryAnswersRowsByColumnAndResetsAfterAFailure) {
  auto graph = store("bolt", 1);
  run(graph.upsert_node({.id = "n1", .type = "t", .metadata = Json{{"graph_namespace", "memory"}, {"kg_source_id", "s1"}}}));
  auto rows = run(graph.query(kFetchContributionNodes, {{"source_id", "s1"}, {"graph_namespace", "memory"}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "n1");
  EXPECT_EQ(rows[0]["properties"]["kg_source_id"], "s1");
  EXPECT_EQ(rows[0].begin().key(), "id");

  try {
    run(graph.query("MATCH (n) RETURN n", Json::object()));
    FAIL() << "an unknown statement ran";
  } catch (const Neo4jError& error) {
    EXPECT_EQ(error.code(), "Neo.ClientError.Statement.SyntaxError");
    EXPECT_FALSE(error.is_transient());
  }
  try {
    run(graph.query(kFetchContributionNodes, {{"source_id", "s1"}}));
    FAIL() << "a missing parameter passed";
  } catch (const Neo4jError& error) {
    EXPECT_EQ(error.code(), "Neo.ClientError.Statement.ParameterMissing");
  }
  // The one pooled connection was reset after each failure and serves on.
  EXPECT_EQ(run(graph.query(kFetchContributionNodes, {{"source_id", "s1"}, {"graph_namespace", "memory"}})).size(), 1u);
  EXPECT_EQ(server_.reset_count(), 2u);
  EXPECT_EQ(server_.connection_count(), 1u);
  EXPECT_THROW(run(graph.query(kFetchContributionNodes, Json::array())), zelk::TypeError);
}

TEST_F(Neo4jStoreTest, PoolNeverOpensMoreThanItsSize) {
  auto graph = store("bolt", 2);
  server_.delay_next(0.05, 6);
  std::vector<zelk::aio::Task<std::vector<zelk_datastore::GraphRow>>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(graph.query(kFetchContributionNodes, {{"source_id", "s"}, {"graph_namespace", "m"}}));
  run(zelk::aio::gather(std::move(tasks)));
  EXPECT_EQ(server_.statements().size(), 6u);
  EXPECT_EQ(server_.max_open_connections(), 2u);
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(Neo4jStoreTest, WaitingForAFullPoolEndsAtTheTimeout) {
  auto graph = store("bolt", 1, {.timeout_seconds = 0.3, .max_retries = 0});
  // Both answers are slow: should the waiter get the connection as the first read times out,
  // its own read times out too.
  server_.delay_next(1.0, 2);
  auto slow = graph.query(kFetchContributionNodes, {{"source_id", "s"}, {"graph_namespace", "m"}});
  auto waiting = graph.query(kFetchContributionNodes, {{"source_id", "s"}, {"graph_namespace", "m"}});
  auto outcomes = run(zelk::aio::gather_settled(std::move(slow), std::move(waiting)));
  for (const auto& outcome : {std::get<0>(outcomes).error(), std::get<1>(outcomes).error()}) {
    ASSERT_TRUE(outcome);
    try {
      std::rethrow_exception(outcome);
    } catch (const ServiceUnavailable&) {
    }
  }
}

TEST_F(Neo4jStoreTest, TransientErrorsAreRetriedABoundedNumberOfTimes) {
  auto graph = store("bolt", 2, fast(2));
  server_.fail_next("Neo.TransientError.Transaction.DeadlockDetected", "deadlock", 2);
  run(graph.upsert_node({.id = "n", .type = "t"}));
  EXPECT_EQ(server_.statements().size(), 3u);
  EXPECT_EQ(server_.nodes().size(), 1u);

  server_.clear_statements();
  server_.fail_next("Neo.TransientError.Transaction.DeadlockDetected", "deadlock", 3);
  try {
    run(graph.upsert_node({.id = "n", .type = "t"}));
    FAIL() << "no error after the retries";
  } catch (const Neo4jError& error) {
    EXPECT_TRUE(error.is_transient());
  }
  EXPECT_EQ(server_.statements().size(), 3u);

  // The second relationship upsert meets a deadlock; the node upserts between run as usual.
  server_.clear_statements();
  server_.fail_next("Neo.TransientError.Transaction.DeadlockDetected", "deadlock", 1, "MERGE (a)-[r:", 1);
  run(graph.upsert_relationship({.id = "e", .type = "R", .source_id = "n", .target_id = "m"}));
  run(graph.upsert_node({.id = "m", .type = "t"}));
  run(graph.upsert_relationship({.id = "e", .type = "R", .source_id = "n", .target_id = "m"}));
  EXPECT_EQ(server_.statements().size(), 4u);

  // A terminated transaction and client errors are not retried.
  server_.clear_statements();
  server_.fail_next("Neo.TransientError.Transaction.Terminated", "terminated");
  EXPECT_THROW(run(graph.upsert_node({.id = "n", .type = "t"})), Neo4jError);
  EXPECT_EQ(server_.statements().size(), 1u);
}

// A managed write runs its whole work again, on a new transaction, after a failure that left
// nothing applied; never after a client error, and never the work's own error.
TEST_F(Neo4jStoreTest, ManagedWritesRunTheWorkAgainOnlyWhenNothingWasApplied) {
  auto graph = store("bolt", 2, fast(2));
  int runs = 0;
  auto work = [&runs](std::shared_ptr<zelk_datastore::GraphWriteTransaction> transaction) -> zelk::aio::Task<void> {
    ++runs;
    co_await transaction->upsert_node({.id = "a", .type = "t"});
    co_await transaction->upsert_relationship({.id = "e", .type = "R", .source_id = "a", .target_id = "b"});
  };
  struct Case {
    const char* what;
    std::function<void()> fault;
    int runs;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a deadlock at the second statement",
       [&] { server_.fail_next("Neo.TransientError.Transaction.DeadlockDetected", "deadlock", 1, "MERGE (a)-[r:"); }, 2,
       false},
      {"the connection lost in the middle of the work", [&] { server_.drop_next(); }, 2, false},
      {"deadlocks beyond the retries",
       [&] { server_.fail_next("Neo.TransientError.Transaction.DeadlockDetected", "deadlock", 3, "MERGE (a)-[r:"); }, 3,
       true},
      {"a client error", [&] { server_.fail_next("Neo.ClientError.Statement.SyntaxError", "bad", 1, "MERGE (a)-[r:"); }, 1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clear_graph();
    runs = 0;
    c.fault();
    if (c.fails) {
      EXPECT_THROW(run(graph.execute_write(work)), Neo4jError);
      EXPECT_TRUE(server_.nodes().empty());  // the first write of each run is undone
    } else {
      run(graph.execute_write(work));
      EXPECT_EQ(server_.nodes().size(), 2u);
      EXPECT_EQ(server_.relationships().size(), 1u);
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(Neo4jStoreTest, AnswerCutOffIsNotRetriedAndTheNextOperationReconnects) {
  auto graph = store("bolt", 2);
  run(graph.upsert_node({.id = "n", .type = "t"}));
  server_.drop_next();
  EXPECT_THROW(run(graph.query(kFetchContributionNodes, {{"source_id", "n"}, {"graph_namespace", "m"}})), ServiceUnavailable);
  EXPECT_EQ(server_.statements().size(), 2u);
  run(graph.upsert_node({.id = "n", .type = "t"}));
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(Neo4jStoreTest, RefusedConnectionsAreRetriedThenReported) {
  auto graph = store("bolt", 2, fast(2));
  server_.refuse_connections(true);
  EXPECT_THROW(run(graph.upsert_node({.id = "n", .type = "t"})), ServiceUnavailable);
  EXPECT_EQ(server_.connection_count(), 3u);
  server_.refuse_connections(false);
  run(graph.upsert_node({.id = "n", .type = "t"}));
}

TEST_F(Neo4jStoreTest, CloseDropsIdleConnectionsAndALaterOperationReconnects) {
  auto graph = store();
  run(graph.upsert_node({.id = "n", .type = "t"}));
  run(graph.close());
  run(graph.close());
  run(graph.upsert_node({.id = "m", .type = "t"}));
  EXPECT_EQ(server_.connection_count(), 2u);
  // On another event loop, after the first one is gone.
  {
    zelk::aio::EventLoop other;
    other.run_until_complete(graph.upsert_node({.id = "o", .type = "t"}));
  }
  EXPECT_EQ(server_.nodes().size(), 3u);
}

TEST(Neo4jStoreVersions, EachBoltVersionLogsInAndWrongPasswordsAreRefused) {
  for (int version : {54, 52, 50, 44}) {
    zelk::testing::Neo4jServer server({.max_version = version});
    zelk::aio::EventLoop loop;
    Neo4jGraphDataStore good(server.uri("bolt"), "neo4j", kPassword, 1, fast(0));
    loop.run_until_complete(good.upsert_node({.id = "a", .type = "t"}));
    loop.run_until_complete(good.upsert_relationship({.id = "e", .type = "R", .source_id = "a", .target_id = "b"}));
    auto result = loop.run_until_complete(good.traverse_graph(Json{{"id", "a"}}, 1));
    ASSERT_EQ(result.relationships.size(), 1u) << version;
    // Bolt 4.4 has no element ids: the integer ids serve.
    EXPECT_EQ(result.relationships[0]["id"].is_number_integer(), version == 44) << version;
    EXPECT_EQ(result.relationships[0]["start_node"], result.nodes[0]["id"]) << version;

    std::string secret = "not-the-password-" + std::to_string(version);
    Neo4jGraphDataStore bad(server.uri("bolt"), "neo4j", secret, 1, fast(2));
    try {
      loop.run_until_complete(bad.upsert_node({.id = "a", .type = "t"}));
      FAIL() << "logged in with a wrong password";
    } catch (const Neo4jError& error) {
      EXPECT_EQ(error.code(), "Neo.ClientError.Security.Unauthorized");
      EXPECT_EQ(std::string(error.what()).find(secret), std::string::npos);
    }
    EXPECT_EQ(server.statements().size(), 3u) << "an unauthorised store sent a statement";
  }
}

TEST_F(Neo4jStoreTest, RoutingSendsWritesToTheWriterAndReadsToAReader) {
  zelk::testing::Neo4jServer reader{{}};
  server_.set_routing_tables({Json{{"ttl", 300},
                                   {"servers",
                                    {{{"addresses", {server_.address()}}, {"role", "WRITE"}},
                                     {{"addresses", {reader.address()}}, {"role", "READ"}},
                                     {{"addresses", {server_.address()}}, {"role", "ROUTE"}}}}}});
  auto graph = store("neo4j");
  run(graph.upsert_node({.id = "a", .type = "t"}));
  run(graph.upsert_node({.id = "b", .type = "t"}));
  auto result = run(graph.traverse_graph(Json{{"id", "a"}}, 1));
  EXPECT_TRUE(result.nodes.empty());  // the reader holds another graph here
  EXPECT_EQ(server_.statements().size(), 2u);
  ASSERT_EQ(reader.statements().size(), 1u);
  EXPECT_EQ(reader.statements()[0].mode, "r");
  EXPECT_EQ(server_.route_count(), 1u);
}

TEST_F(Neo4jStoreTest, RoutingFollowsTheLeaderAfterNotALeader) {
  zelk::testing::Neo4jServer leader{{}};
  auto table = [](const std::string& writer, const std::string& router) {
    return Json{{"ttl", 300},
                {"servers",
                 {{{"addresses", {writer}}, {"role", "WRITE"}},
                  {{"addresses", {router}}, {"role", "READ"}},
                  {{"addresses", {router}}, {"role", "ROUTE"}}}}};
  };
  server_.set_follower(true);
  server_.set_routing_tables({table(server_.address(), server_.address()), table(leader.address(), server_.address())});
  auto graph = store("neo4j");
  run(graph.upsert_node({.id = "a", .type = "t"}));
  EXPECT_EQ(server_.statements().size(), 1u);  // refused there
  EXPECT_EQ(leader.nodes().size(), 1u);
  EXPECT_EQ(server_.route_count(), 2u);
}

TEST_F(Neo4jStoreTest, RoutingForgetsAMemberThatCannotBeReached) {
  zelk::testing::Neo4jServer gone{{}};
  std::string gone_address = gone.address();
  gone.stop();
  auto table = [&](const std::string& writer) {
    return Json{{"ttl", 300},
                {"servers",
                 {{{"addresses", {writer}}, {"role", "WRITE"}},
                  {{"addresses", {server_.address()}}, {"role", "READ"}},
                  {{"addresses", {server_.address()}}, {"role", "ROUTE"}}}}};
  };
  server_.set_routing_tables({table(gone_address), table(server_.address())});
  auto graph = store("neo4j");
  run(graph.upsert_node({.id = "a", .type = "t"}));
  EXPECT_EQ(server_.nodes().size(), 1u);
  EXPECT_EQ(server_.route_count(), 2u);
}

TEST(Neo4jStoreUri, BadArgumentsAreRefusedClearly) {
  struct Case {
    std::string uri;
    std::int64_t pool;
    std::string message_part;
  };
  const Case cases[] = {
      {"http://localhost:7474", 1, "bolt://, bolt+s://, bolt+ssc://, neo4j://, neo4j+s:// or neo4j+ssc://"},
      {"localhost:7687", 1, "Unsupported Neo4j URI scheme"},
      {"bolt://", 1, "expected bolt://host[:port]"},
      {"bolt://host:70000", 1, "expected bolt://host[:port]"},
      {"bolt://neo4j:secret@host", 1, "carries no user or password"},
      {"bolt://host?policy=eu", 1, "only neo4j:// URIs take a routing context"},
      {"neo4j://host", 0, "max_connection_pool_size must be at least 1"},
  };
  for (const auto& c : cases) {
    try {
      Neo4jGraphDataStore(c.uri, "neo4j", "pw", c.pool);
      ADD_FAILURE() << c.uri << " accepted";
    } catch (const zelk::ValueError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
  }
  EXPECT_NO_THROW(Neo4jGraphDataStore("NEO4J+SSC://[::1]:7688?policy=eu&region=west", "neo4j", "pw", 1));
}

TEST(Neo4jStoreTls, SelfSignedCertificatesNeedTheSscScheme) {
  auto certificate = zelk::testing::make_self_signed_certificate("localhost");
  zelk::testing::Neo4jServer server(
      {.tls_certificate_pem = certificate.certificate_pem, .tls_private_key_pem = certificate.private_key_pem});
  zelk::aio::EventLoop loop;
  std::string port = std::to_string(server.port());
  Neo4jGraphDataStore accepting("bolt+ssc://localhost:" + port, "neo4j", kPassword, 1, fast(0));
  loop.run_until_complete(accepting.upsert_node({.id = "a", .type = "t"}));
  loop.run_until_complete(accepting.upsert_node({.id = "a", .type = "t"}));
  EXPECT_EQ(server.nodes().size(), 1u);
  EXPECT_EQ(server.connection_count(), 1u);  // the TLS connection is pooled like any other

  Neo4jGraphDataStore verifying("neo4j+s://localhost:" + port, "neo4j", kPassword, 1, fast(0));
  EXPECT_THROW(loop.run_until_complete(verifying.upsert_node({.id = "b", .type = "t"})), ServiceUnavailable);

  // Trusted through the CA file OpenSSL reads from the environment, the same certificate passes
  // the full check, host name included.
  zelk::testing::TempDir dir;
  std::string path = (dir.path() / "ca.pem").string();
  std::ofstream(path) << certificate.certificate_pem;
  zelk::testing::EnvGuard env;
  env.set("SSL_CERT_FILE", path);
  Neo4jGraphDataStore trusted("bolt+s://localhost:" + port, "neo4j", kPassword, 1, fast(0));
  loop.run_until_complete(trusted.upsert_node({.id = "c", .type = "t"}));
  EXPECT_EQ(server.nodes().size(), 2u);
  Neo4jGraphDataStore wrong_host("bolt+s://127.0.0.1:" + port, "neo4j", kPassword, 1, fast(0));
  EXPECT_THROW(loop.run_until_complete(wrong_host.upsert_node({.id = "d", .type = "t"})), ServiceUnavailable);
}

}  // namespace
