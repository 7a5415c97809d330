// The knowledge client's operations against an in-memory graph store: what it reads and writes,
// the ownership of records shared by several contributions, detaching on replace and delete,
// traversal into facts, and the release of the store.
#include "knowledge/stores.hpp"

#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/errors.hpp>
#include "knowledge/stores/detail/graph_store_format.hpp"
#include <zelk_testing/fake_graph_store.hpp>

namespace aio = zelk::aio;
namespace format = zelk_memory::knowledge::stores::detail;
using zelk::Json;
using zelk_core::Edge;
using zelk_core::Node;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeDeleteTarget;
using zelk_memory::knowledge::models::KnowledgeFact;
using zelk_memory::knowledge::models::KnowledgeSeed;
using zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient;
using zelk::testing::FakeGraphDataStore;

namespace {

using Texts = std::vector<std::string>;

// Bob -[LIVES_IN]-> Paris of one memory row, with an optional further node.
GraphContribution client_row(const std::string& memory_id, std::optional<std::string> user = "u1",
                      Json metadata = Json::object(), bool with_paris = true) {
  std::vector<Node> nodes = {{.id = "Bob", .type = "Person", .metadata = std::nullopt}};
  std::vector<Edge> edges;
  if (with_paris) {
    nodes.push_back({.id = "Paris", .type = "City", .metadata = std::nullopt});
    edges.push_back({.id = "e", .type = "LIVES_IN", .source_id = "Bob", .target_id = "Paris", .metadata = std::nullopt});
  }
  return GraphContribution({.source_id = "kg-memory-row:" + memory_id,
                            .user_id = std::move(user),
                            .nodes = std::move(nodes),
                            .edges = std::move(edges),
                            .metadata = std::move(metadata)});
}

KnowledgeDeleteTarget delete_target(const std::string& memory_id, Json metadata = Json::object()) {
  return KnowledgeDeleteTarget(
      {.memory_id = memory_id, .source_id = "kg-memory-row:" + memory_id, .metadata = std::move(metadata)});
}

const std::string kBobNode = "memory:u1:person:bob";
const std::string kParisNode = "memory:u1:city:paris";

struct ClientFixture : ::testing::Test {
  template <class T>
  T run(aio::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }
  Texts owners(const std::string& node_id) {
    auto node = store->graph->node(node_id);
    return node ? (*node)["kg_owner_source_ids"].get<Texts>() : Texts{};
  }

  std::shared_ptr<FakeGraphDataStore> store = std::make_shared<FakeGraphDataStore>();
  GraphDataStoreKnowledgeClient client{store};
  aio::EventLoop loop;
};

TEST(KnowledgeClientConstructionTest, NeedsAStore) {
  try {
    GraphDataStoreKnowledgeClient client(nullptr);
    FAIL();
  } catch (const zelk::AttributeError& e) {
    EXPECT_STREQ(e.what(), "graph_data_store must expose a callable query method");
  }
}

TEST_F(ClientFixture, UpsertLocksReadsOnceThenWritesNodesBeforeEdges) {
  run(client.upsert_contribution(client_row("m1")));
  const auto calls = store->calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].statement, format::LOCK_NODES_FOR_UPSERT_QUERY);
  EXPECT_EQ(calls[0].parameters.dump(), R"({"node_ids":["memory:u1:city:paris","memory:u1:person:bob"]})");
  EXPECT_EQ(calls[1].statement, format::FETCH_EXISTING_RELATIONSHIPS_QUERY);
  EXPECT_EQ(calls[1].parameters.dump(),
            R"({"relationships":[{"source_id":"memory:u1:person:bob","type":"LIVES_IN","target_id":"memory:u1:city:paris"}],"graph_namespace":"memory"})");
  EXPECT_EQ(calls[2].statement, format::FETCH_EXISTING_NODES_QUERY);
  EXPECT_EQ(calls[2].parameters.dump(),
            R"({"node_ids":["memory:u1:person:bob","memory:u1:city:paris"],"graph_namespace":"memory"})");
  EXPECT_EQ(calls[3].kind, "upsert_node");
  EXPECT_EQ(calls[4].kind, "upsert_node");
  EXPECT_EQ(calls[5].kind, "upsert_relationship");

  const Json bob = *store->graph->node(kBobNode);
  EXPECT_EQ(bob.dump(), Json::parse(R"({"name": "Bob", "graph_namespace": "memory", "kg_source_id": "kg-memory-row:m1",
      "kg_user_id": "u1", "kg_owner_source_ids": ["kg-memory-row:m1"],
      "kg_owner_identity_keys": ["{\"agent_id\":null,\"source_id\":\"kg-memory-row:m1\",\"user_id\":\"u1\"}"],
      "id": "memory:u1:person:bob"})").dump());  // no agent: no "kg_agent_id"
  ASSERT_EQ(store->graph->relationships(kBobNode, "LIVES_IN", kParisNode).size(), 1u);

  store->clear_calls();
  run(client.upsert_contribution(GraphContribution({.source_id = "empty"})));
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ClientFixture, OwnersAccumulateWithoutRepeats) {
  run(client.upsert_contribution(client_row("m1")));
  run(client.upsert_contribution(client_row("m2", "u1", Json::object(), false)));
  run(client.upsert_contribution(client_row("m2", "u1", Json::object(), false)));
  EXPECT_EQ(owners(kBobNode), (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ((*store->graph->node(kBobNode))["kg_source_id"], "kg-memory-row:m2");
  EXPECT_EQ(owners(kParisNode), (Texts{"kg-memory-row:m1"}));
}

// Two rows of one add mention Bob and are written at the same time: each reads Bob's owners
// before the other writes, so without turns the later write drops the other owner.
TEST_F(ClientFixture, ConcurrentUpsertsKeepEveryOwner) {
  run(aio::gather(client.upsert_contribution(client_row("m1")), client.upsert_contribution(client_row("m2"))));
  EXPECT_EQ(owners(kBobNode), (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ(owners(kParisNode), (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));
  EXPECT_EQ(store->graph->relationships(kBobNode, "LIVES_IN", kParisNode)[0]["kg_owner_source_ids"].get<Texts>(),
            (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));

  // Deleting one of them later must keep what the other still holds.
  run(client.delete_contribution(delete_target("m1")));
  EXPECT_EQ(owners(kBobNode), Texts{"kg-memory-row:m2"});
  EXPECT_EQ(store->graph->node_count(), 2u);
}

// Clients of one store URI (the manager's and a maintenance run's, each with its own store
// object) take turns too.
TEST_F(ClientFixture, ClientsOfOneUriTakeTurns) {
  auto other_store = std::make_shared<FakeGraphDataStore>();
  other_store->graph = store->graph;
  GraphDataStoreKnowledgeClient first(store, {.store_uri = "bolt://graph:7687"});
  GraphDataStoreKnowledgeClient second(other_store, {.store_uri = "bolt://graph:7687"});
  run(aio::gather(first.upsert_contribution(client_row("m1")), second.upsert_contribution(client_row("m2")),
                  first.replace_contribution(client_row("m3"))));
  EXPECT_EQ(owners(kBobNode), (Texts{"kg-memory-row:m1", "kg-memory-row:m2", "kg-memory-row:m3"}));
}

TEST_F(ClientFixture, ApplicationScopeIsStoredAsItIsLookedUp) {
  const Json scoped = Json::parse(R"({"app_id": "  app-1  ", "graph_namespace": "elsewhere"})");
  run(client.upsert_contribution(client_row("m1", "u1", scoped)));
  const auto calls = store->calls();
  EXPECT_EQ(calls[1].statement, format::FETCH_EXISTING_RELATIONSHIPS_WITH_APP_ID_QUERY);
  EXPECT_EQ(calls[2].statement, format::FETCH_EXISTING_NODES_WITH_APP_ID_QUERY);
  EXPECT_EQ(calls[2].parameters["app_id"], "app-1");
  EXPECT_EQ((*store->graph->node(kBobNode))["app_id"], "app-1");
  EXPECT_EQ((*store->graph->node(kBobNode))["graph_namespace"], "memory");

  // A second write and a delete under the same untrimmed id find those records again.
  run(client.upsert_contribution(client_row("m2", "u1", scoped)));
  EXPECT_EQ(owners(kBobNode), (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));
  const Json delete_scope = Json::parse(R"({"app_id": "  app-1  "})");
  run(client.delete_contribution(delete_target("m1", delete_scope)));
  run(client.delete_contribution(delete_target("m2", delete_scope)));
  EXPECT_EQ(store->graph->node_count(), 0u);

  // Another application's records are not touched.
  run(client.upsert_contribution(client_row("m3", "u1", Json::parse(R"({"app_id": "app-2"})"))));
  run(client.delete_contribution(delete_target("m3", Json::parse(R"({"app_id": "app-1"})"))));
  EXPECT_EQ(store->graph->node_count(), 2u);
  run(client.delete_contribution(delete_target("m3")));  // no app id: not scoped by application
  EXPECT_EQ(store->graph->node_count(), 0u);
}

TEST_F(ClientFixture, DeleteDetachesAndRemovesWhatNoOwnerHolds) {
  run(client.upsert_contribution(client_row("m1")));
  run(client.upsert_contribution(client_row("m2", "u1", Json::object(), false)));  // Bob only
  store->clear_calls();
  run(client.delete_contribution(delete_target("m1")));
  // What m1 owns is read, its nodes locked and read again; the relationship had one owner:
  // deleted, then Paris (locked, and so created, first) as an orphan; Bob keeps m2 as primary.
  EXPECT_EQ(store->statements(),
            (Texts{format::FETCH_CONTRIBUTION_RELATIONSHIPS_QUERY, format::FETCH_CONTRIBUTION_NODES_QUERY,
                   format::LOCK_NODES_QUERY, format::FETCH_CONTRIBUTION_RELATIONSHIPS_QUERY,
                   format::FETCH_CONTRIBUTION_NODES_QUERY, format::DELETE_RELATIONSHIP_BY_KEY_QUERY,
                   format::DELETE_ORPHAN_NODE_BY_ID_QUERY, format::UPDATE_NODE_OWNERS_QUERY}));
  EXPECT_EQ(store->calls()[2].parameters.dump(), R"({"node_ids":["memory:u1:city:paris","memory:u1:person:bob"]})");
  EXPECT_EQ(store->graph->relationship_count(), 0u);
  EXPECT_FALSE(store->graph->node(kParisNode).has_value());
  const Json bob = *store->graph->node(kBobNode);
  EXPECT_EQ(owners(kBobNode), Texts{"kg-memory-row:m2"});
  EXPECT_EQ(bob["kg_source_id"], "kg-memory-row:m2");
  EXPECT_EQ(bob["kg_owner_identity_keys"].get<Texts>(), Texts{format::build_identity_key("kg-memory-row:m2", "u1", std::nullopt)});

  store->clear_calls();
  run(client.delete_contribution(delete_target("m9")));  // owns nothing: the two reads only
  EXPECT_EQ(store->statements().size(), 2u);
  run(client.delete_contribution(delete_target("m2")));
  EXPECT_EQ(store->graph->node_count(), 0u);
}

TEST_F(ClientFixture, ALinkedNodeWithoutOwnersStaysWithClearedOwnership) {
  run(client.upsert_contribution(client_row("m1", "u1", Json::object(), false)));  // Bob
  run(client.upsert_contribution(GraphContribution(
      {.source_id = "kg-memory-row:m2",
       .user_id = "u1",
       .nodes = {{.id = "Paris", .type = "City", .metadata = std::nullopt}},
       .edges = {{.id = "e", .type = "VISITED", .source_id = kBobNode, .target_id = "Paris",
                  .metadata = Json::parse(R"({"source_type": "Person"})")}}})));
  run(client.delete_contribution(delete_target("m1")));
  const Json bob = *store->graph->node(kBobNode);
  EXPECT_TRUE(bob["kg_owner_source_ids"].empty());
  EXPECT_TRUE(bob["kg_owner_identity_keys"].empty());
  EXPECT_FALSE(bob.contains("kg_source_id"));
  EXPECT_FALSE(bob.contains("kg_user_id"));
  EXPECT_EQ(store->graph->relationship_count(), 1u);
}

TEST_F(ClientFixture, ReplaceDetachesOnlyWhatTheNewStateDropped) {
  run(client.upsert_contribution(client_row("m1")));
  store->clear_calls();
  run(client.replace_contribution(client_row("m1")));  // same state: nothing detached
  EXPECT_EQ(store->statements()[5], format::LOCK_NODES_FOR_UPSERT_QUERY);
  EXPECT_EQ(owners(kBobNode), Texts{"kg-memory-row:m1"});

  run(client.replace_contribution(client_row("m1", "u1", Json::object(), false)));
  EXPECT_EQ(store->graph->relationship_count(), 0u);
  EXPECT_FALSE(store->graph->node(kParisNode).has_value());
  EXPECT_EQ(owners(kBobNode), Texts{"kg-memory-row:m1"});

  run(client.replace_contribution(GraphContribution({.source_id = "kg-memory-row:m1"})));  // like a delete
  EXPECT_EQ(store->graph->node_count(), 0u);
}

// A change of a contribution is one unit: a failing statement undoes what it wrote before.
TEST_F(ClientFixture, AFailingStatementUndoesTheWholeChange) {
  run(client.upsert_contribution(client_row("m1")));
  const Json bob = *store->graph->node(kBobNode);
  store->before = [](const FakeGraphDataStore::Call& call) {
    if (call.statement == format::DELETE_ORPHAN_NODE_BY_ID_QUERY) throw zelk::RuntimeError("graph down");
  };
  EXPECT_THROW(run(client.delete_contribution(delete_target("m1"))), zelk::RuntimeError);
  EXPECT_EQ(store->graph->relationship_count(), 1u);  // deleted before the failure, and back
  EXPECT_EQ(store->graph->node_count(), 2u);
  EXPECT_EQ(*store->graph->node(kBobNode), bob);

  // The third write of an upsert fails: nothing of it stays, not even its new nodes.
  int writes = 0;
  store->before = [&writes](const FakeGraphDataStore::Call& call) {
    if (call.kind != "query" && ++writes == 3) throw zelk::RuntimeError("graph down");
  };
  EXPECT_THROW(run(client.upsert_contribution(client_row("m2", "u2"))), zelk::RuntimeError);
  EXPECT_EQ(store->graph->node_count(), 2u);
  EXPECT_EQ(store->graph->relationship_count(), 1u);
}

// Answers of another shape than the statements' are clear errors, never a crash.
TEST_F(ClientFixture, MalformedAnswersAreRefused) {
  store->answer = [](const FakeGraphDataStore::Call& call) -> std::optional<std::vector<Json>> {
    if (call.statement == format::FETCH_EXISTING_NODES_QUERY) return std::vector<Json>{Json(3)};
    return std::nullopt;
  };
  EXPECT_THROW(run(client.upsert_contribution(client_row("m1"))), zelk::ValueError);
  store->answer = [](const FakeGraphDataStore::Call& call) -> std::optional<std::vector<Json>> {
    if (call.statement == format::FETCH_EXISTING_RELATIONSHIPS_QUERY) {
      return std::vector<Json>{Json::parse(R"({"source_id": "a", "type": "T", "target_id": "b", "properties": "x"})")};
    }
    return std::nullopt;
  };
  EXPECT_THROW(run(client.upsert_contribution(client_row("m1"))), zelk::ValueError);
  EXPECT_EQ(store->graph->node_count(), 0u);

  // An orphan delete that answers no count counts as nothing deleted: the ownership is cleared.
  store->answer = nullptr;
  run(client.upsert_contribution(client_row("m1", "u1", Json::object(), false)));
  store->answer = [](const FakeGraphDataStore::Call& call) -> std::optional<std::vector<Json>> {
    if (call.statement == format::DELETE_ORPHAN_NODE_BY_ID_QUERY) return std::vector<Json>{};
    return std::nullopt;
  };
  run(client.delete_contribution(delete_target("m1")));
  EXPECT_EQ(store->statements().back(), format::UPDATE_NODE_OWNERS_QUERY);
  EXPECT_TRUE((*store->graph->node(kBobNode))["kg_owner_source_ids"].empty());
  store->answer = [](const FakeGraphDataStore::Call& call) -> std::optional<std::vector<Json>> {
    if (call.statement == format::FETCH_CONTRIBUTION_NODES_QUERY) {
      return std::vector<Json>{Json::parse(R"({"id": "n", "properties": {"kg_source_id": "kg-memory-row:m1"}})")};
    }
    if (call.statement == format::DELETE_ORPHAN_NODE_BY_ID_QUERY) return std::vector<Json>{Json::parse(R"({"deleted": "x"})")};
    return std::nullopt;
  };
  EXPECT_THROW(run(client.delete_contribution(delete_target("m1"))), zelk::ValueError);
}

KnowledgeSeed named_seed(const std::string& name, const std::string& text) {
  Json matcher = Json::object();
  matcher["name"] = name;
  return KnowledgeSeed({.node_properties = matcher, .seed_text = text, .source = "text_to_graph"});
}

TEST_F(ClientFixture, TraverseTurnsNeighbourhoodsIntoDistinctFilteredFacts) {
  run(client.upsert_contribution(client_row("m1")));
  GraphContribution agent_row = client_row("m2", "u1", Json::parse(R"({"topic": "travel"})"), false);
  auto fields = agent_row.fields();
  fields.agent_id = "a1";
  fields.nodes.push_back({.id = "Rome", .type = "City", .metadata = std::nullopt});
  fields.edges.push_back({.id = "e2", .type = "VISITED", .source_id = "Bob", .target_id = "Rome", .metadata = std::nullopt});
  run(client.upsert_contribution(GraphContribution(fields)));

  store->clear_calls();
  EXPECT_TRUE(run(client.traverse({})).empty());
  EXPECT_TRUE(run(client.traverse({named_seed("Bob", "bob")}, {.top_k = 0})).empty());
  EXPECT_TRUE(store->calls().empty());

  // Both seeds reach LIVES_IN; it is kept once, from the first seed.
  const auto facts = run(client.traverse({named_seed("Paris", "paris"), named_seed("Bob", "bob")}, {.depth = 1}));
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].text(), "Bob -[LIVES_IN]-> Paris");
  EXPECT_EQ(facts[0].metadata()["kg_seed_text"], "paris");
  EXPECT_EQ(facts[1].text(), "Bob -[VISITED]-> Rome");
  EXPECT_EQ(store->calls()[0].parameters, Json::parse(R"({"name": "Paris"})"));

  EXPECT_EQ(run(client.traverse({named_seed("Bob", "bob")}, {.agent_id = "a1"})).size(), 1u);
  EXPECT_EQ(run(client.traverse({named_seed("Bob", "bob")}, {.metadata = Json::parse(R"({"topic": "travel"})")})).size(), 1u);
  EXPECT_EQ(run(client.traverse({named_seed("Bob", "bob")}, {.user_id = "u1", .top_k = 1})).size(), 1u);
  EXPECT_TRUE(run(client.traverse({named_seed("Bob", "bob")}, {.user_id = "u2"})).empty());
  EXPECT_EQ(run(client.traverse({named_seed("Nobody", "x")})).size(), 0u);

  // A lone node answers as a node fact.
  run(client.upsert_contribution(GraphContribution(
      {.source_id = "kg-memory-row:m3", .user_id = "u1", .nodes = {{.id = "Eve", .type = "Person", .metadata = std::nullopt}}})));
  const auto lone = run(client.traverse({named_seed("Eve", "eve")}));
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].text(), "Eve");
  EXPECT_TRUE(lone[0].fact_id().starts_with("node:"));
}

// "John.Doe" and "john-doe" share storage ids; each sees only what is wholly theirs.
TEST_F(ClientFixture, TraversalNeverHandsBackAnotherUsersContribution) {
  run(client.upsert_contribution(client_row("m1", "John.Doe")));
  run(client.upsert_contribution(client_row("m2", "john-doe", Json::object(), false)));  // Bob again
  const std::string bob = "memory:john-doe:person:bob";
  EXPECT_EQ(owners(bob), (Texts{"kg-memory-row:m1", "kg-memory-row:m2"}));
  // Bob's name now carries john-doe's write, so John.Doe's LIVES_IN fact is withheld from both.
  EXPECT_TRUE(run(client.traverse({named_seed("Bob", "bob")}, {.user_id = "John.Doe"})).empty());
  EXPECT_TRUE(run(client.traverse({named_seed("Bob", "bob")}, {.user_id = "john-doe"})).empty());
  run(client.delete_contribution(delete_target("m2")));
  const auto facts = run(client.traverse({named_seed("Bob", "bob")}, {.user_id = "John.Doe"}));
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].metadata()["kg_owner_source_ids"], Json::parse(R"(["kg-memory-row:m1"])"));
}

TEST_F(ClientFixture, AFailedTraversalFailsTheCall) {
  run(client.upsert_contribution(client_row("m1")));
  store->before = [](const FakeGraphDataStore::Call& call) {
    if (call.kind == "traverse_graph" && call.parameters["name"] == "Paris") throw zelk::RuntimeError("gone");
  };
  EXPECT_THROW(run(client.traverse({named_seed("Bob", "bob"), named_seed("Paris", "paris")})), zelk::RuntimeError);
}

TEST(KnowledgeClientReleaseTest, TheStoreIsReleasedOncePerUse) {
  auto store = std::make_shared<FakeGraphDataStore>();
  auto client = std::make_shared<GraphDataStoreKnowledgeClient>(store);
  {
    aio::EventLoop first;
    first.run_until_complete(client->upsert_contribution(client_row("m1")));
    first.run_until_complete(client->traverse({named_seed("Bob", "bob")}));
    first.close();
  }
  EXPECT_EQ(store->closes(), 1);
  aio::EventLoop second;
  second.run_until_complete(client->aclose());  // released already
  EXPECT_EQ(store->closes(), 1);

  // The next operation, on another loop, uses the store again and ties its release to that loop.
  second.run_until_complete(client->delete_contribution(delete_target("m1")));
  EXPECT_EQ(store->reconnections(), 1);
  second.close();
  EXPECT_EQ(store->closes(), 2);

  aio::EventLoop third;
  third.run_until_complete(client->traverse({}));
  third.run_until_complete(client->aclose());
  third.run_until_complete(client->aclose());
  client.reset();  // the pending loop release outlives the client and does nothing more
  third.close();
  EXPECT_EQ(store->closes(), 3);
}

TEST(KnowledgeClientReleaseTest, AnOwnerClosesTheClientThroughTheContract) {
  auto store = std::make_shared<FakeGraphDataStore>();
  std::shared_ptr<zelk_memory::knowledge::contracts::BaseKnowledgeClient> client =
      std::make_shared<GraphDataStoreKnowledgeClient>(store);
  aio::EventLoop loop;
  loop.run_until_complete(client->upsert_contribution(client_row("m1")));
  loop.run_until_complete(client->close());
  EXPECT_EQ(store->closes(), 1);
  loop.close();  // released already
  EXPECT_EQ(store->closes(), 1);
}

}  // namespace
