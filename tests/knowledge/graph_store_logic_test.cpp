// Ownership arithmetic, contribution normalisation and the turning of traversal records into
// filtered facts: the knowledge client's logic that touches no store.
#include "knowledge/stores/detail/graph_store_format.hpp"

#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace format = zelk_memory::knowledge::stores::detail;
using zelk::Json;
using zelk_core::Edge;
using zelk_core::Node;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeFact;
using zelk_memory::knowledge::models::KnowledgeSeed;

namespace {

using Texts = std::vector<std::string>;

// Builds the expected identity key; the agent is missing unless one is given.
std::string key_of(const std::string& source, const std::optional<std::string>& user,
                   const std::optional<std::string>& agent = std::nullopt) {
  return format::build_identity_key(source, user, agent);
}

// Every contribution built here has the agent "a1", which is why the writer's keys below carry it.
GraphContribution contribution(std::string source, std::optional<std::string> user, Json metadata = Json::object(),
                               std::vector<Node> nodes = {}, std::vector<Edge> edges = {}) {
  return GraphContribution({.source_id = std::move(source), .user_id = std::move(user), .agent_id = "a1",
                            .nodes = std::move(nodes), .edges = std::move(edges), .metadata = std::move(metadata)});
}

// Reads a stored JSON list back as texts, so it can be compared with a vector.
Texts texts(const Json& list) { return list.get<Texts>(); }

// Owners come from a non-object as nothing. A present list is used as it stands, with non-text and
// empty entries dropped but duplicates kept; only when the list is absent do kg_source_id and
// kg_user_id supply the primary owner, and its key has no agent.
TEST(OwnershipTest, ExtractedOwnersFollowTheListsOrThePrimaryOwner) {
  EXPECT_TRUE(format::extract_owner_source_ids(nullptr).empty());
  EXPECT_TRUE(format::extract_owner_identity_keys(Json("text")).empty());
  // An empty list does not fall back to the primary owner.
  EXPECT_TRUE(format::extract_owner_source_ids(Json::parse(R"({"kg_owner_source_ids": [], "kg_source_id": "S"})"))
                  .empty());
  EXPECT_EQ(format::extract_owner_source_ids(Json::parse(R"({"kg_owner_source_ids": [1, "", "S", "S"]})")),
            (Texts{"S", "S"}));
  const Json primary_only = Json::parse(R"({"kg_source_id": "S", "kg_user_id": "U1"})");
  EXPECT_EQ(format::extract_owner_source_ids(primary_only), Texts{"S"});
  EXPECT_EQ(format::extract_owner_identity_keys(primary_only), Texts{key_of("S", "U1")});
}

// The contribution's metadata overrides the node's own, and the writer becomes primary owner with
// its source, user and agent. Existing source ids are cleaned and deduplicated to "S" before "T"
// is appended; the existing primary owner yields a key without an agent, because no kg_agent_id is
// stored.
TEST(OwnershipTest, EnrichMergesOwnersAndMakesTheWriterPrimary) {
  const Json existing = Json::parse(R"({"kg_source_id": "S", "kg_user_id": "U1", "kg_owner_source_ids": [1, "", "S", "S"]})");
  Node node{.id = "n", .type = "Person", .metadata = Json::parse(R"({"name": "Bob", "shared": "own"})")};
  Node enriched = format::enrich_node(node, contribution("T", "U2", Json::parse(R"({"shared": "contribution"})")),
                                      existing);
  // Bound as a reference to the enriched node's metadata, which the second enrichment below reads
  // as the stored properties.
  const Json& m = *enriched.metadata;
  EXPECT_EQ(m["shared"], "contribution");
  EXPECT_EQ(m["kg_source_id"], "T");
  EXPECT_EQ(m["kg_user_id"], "U2");
  EXPECT_EQ(m["kg_agent_id"], "a1");
  EXPECT_EQ(texts(m["kg_owner_source_ids"]), (Texts{"S", "T"}));
  EXPECT_EQ(texts(m["kg_owner_identity_keys"]), (Texts{key_of("S", "U1"), key_of("T", "U2", "a1")}));
  // Enrichment works on a copy: the input node still has only its two keys.
  EXPECT_EQ(node.metadata->size(), 2u);  // the input is left alone

  // The same source under another user adds a key but no source id; a present owner keeps its place.
  Node again = format::enrich_node(enriched, contribution("S", "U3"), m);
  // "S" is already an owner, so the source list keeps its order while the new key for U3 is
  // appended and "S" becomes primary again.
  EXPECT_EQ(texts((*again.metadata)["kg_owner_source_ids"]), (Texts{"S", "T"}));
  EXPECT_EQ(texts((*again.metadata)["kg_owner_identity_keys"]),
            (Texts{key_of("S", "U1"), key_of("T", "U2", "a1"), key_of("S", "U3", "a1")}));
  EXPECT_EQ((*again.metadata)["kg_source_id"], "S");
}

// Removing source "S" drops every key that names it, both users' keys, and also the unparseable
// "{broken" key, with one warning. The primary owner then comes from the first remaining key, and
// since that key parses, no further warning is logged.
TEST(OwnershipTest, RemovingASourceDropsItsKeysAndMalformedKeysWithOneWarning) {
  Json stored = Json::object();
  stored["kg_owner_source_ids"] = Texts{"S", "T"};
  stored["kg_owner_identity_keys"] = Texts{key_of("S", "U1"), "{broken", key_of("T", "U2"), key_of("S", "U3")};
  zelk::testing::LogCapture capture;
  EXPECT_EQ(format::remove_source_id(stored, "S"), Texts{"T"});
  const Texts remaining = format::remove_identity_key(stored, "S");
  EXPECT_EQ(remaining, Texts{key_of("T", "U2")});
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  EXPECT_EQ(format::build_primary_owner_query_parameters(remaining).dump(),
            R"({"primary_source_id":"T","primary_user_id":"U2","primary_agent_id":null})");
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
}

// A malformed first key is skipped with one warning and the next key supplies the primary owner.
// With no keys, every parameter is null, and an empty source id gives a null primary source.
TEST(OwnershipTest, PrimaryOwnerParameters) {
  zelk::testing::LogCapture capture;
  EXPECT_EQ(format::build_primary_owner_query_parameters({"[]", key_of("T", "U2")}).dump(),
            R"({"primary_source_id":"T","primary_user_id":"U2","primary_agent_id":null})");
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);
  EXPECT_EQ(format::build_primary_owner_query_parameters({}).dump(),
            R"({"primary_source_id":null,"primary_user_id":null,"primary_agent_id":null})");
  EXPECT_EQ(format::build_primary_owner_query_parameters({key_of("", "U2")})["primary_source_id"], nullptr);
}

// Node ids become storage ids under user "alice" and each node's own type. A node without a name
// takes its trimmed raw id as name, a text name is trimmed, and a non-text name is replaced by the
// raw id. The two "dup" nodes keep their different types.
TEST(NormalizeTest, NodesEdgesAndMetadataTakeTheirStoredShape) {
  const std::vector<Node> nodes = {
      {.id = "  Bob  ", .type = "Person", .metadata = std::nullopt},
      {.id = "dr", .type = "Person", .metadata = Json::parse(R"({"name": "  Dr. Bob  "})")},
      {.id = "x", .type = "Person", .metadata = Json::parse(R"({"name": 5})")},
      {.id = "dup", .type = "Person", .metadata = std::nullopt},
      {.id = "dup", .type = "Place", .metadata = std::nullopt},
  };
  const std::vector<Edge> edges = {
      {.id = "e1", .type = "LIVES_IN", .source_id = "dr", .target_id = "Paris",
       .metadata = Json::parse(R"({"target_type": "  City  ", "source_type": "Robot"})")},
      {.id = "e2", .type = "LIVES_IN", .source_id = "dr", .target_id = "Paris", .metadata = Json::parse(R"({"target_type": " "})")},
      {.id = "e3", .type = "AT", .source_id = "x", .target_id = "dup", .metadata = std::nullopt},
  };
  // The contribution's metadata asks for namespace "other" and an untrimmed app id, so the
  // normalised metadata below shows both rewritten.
  const GraphContribution raw =
      contribution("S", "alice", Json::parse(R"({"graph_namespace": "other", "app_id": "  app-1  ", "k": 1})"), nodes, edges);
  const GraphContribution normalized = format::normalize_contribution_for_storage(raw);

  EXPECT_EQ(normalized.nodes()[0].id, "memory:alice:person:bob");
  EXPECT_EQ(normalized.nodes()[0].metadata->dump(), R"({"name":"Bob"})");
  EXPECT_EQ((*normalized.nodes()[1].metadata)["name"], "Dr. Bob");
  EXPECT_EQ(normalized.nodes()[1].id, "memory:alice:person:dr");
  EXPECT_EQ((*normalized.nodes()[2].metadata)["name"], "x");
  EXPECT_EQ(normalized.nodes()[4].id, "memory:alice:place:dup");
  // An endpoint among the nodes takes that node's identifier whatever the edge says; one outside
  // them is typed by the edge metadata, else "entity".
  EXPECT_EQ(normalized.edges()[0].source_id, "memory:alice:person:dr");
  EXPECT_EQ(normalized.edges()[0].target_id, "memory:alice:city:paris");
  EXPECT_EQ(normalized.edges()[1].target_id, "memory:alice:entity:paris");
  EXPECT_EQ(normalized.edges()[2].target_id, "memory:alice:place:dup");  // the later node wins
  // Edge metadata and edge ids pass through unchanged; only the endpoints are rewritten.
  EXPECT_EQ(normalized.edges()[0].metadata, edges[0].metadata);
  EXPECT_EQ(normalized.edges()[0].id, "e1");
  // The namespace is always "memory"; the application id is stored trimmed, as statements read it.
  EXPECT_EQ(normalized.metadata().dump(), R"({"graph_namespace":"memory","app_id":"app-1","k":1})");
  // Reads back the trimmed application id from the normalised metadata.
  EXPECT_EQ(format::resolve_app_id_from_metadata(normalized.metadata()), "app-1");

  // Normalising an already normalised contribution changes no node or edge, since stored ids pass
  // through in scope.
  const GraphContribution twice = format::normalize_contribution_for_storage(normalized);
  EXPECT_EQ(twice.nodes(), normalized.nodes());
  EXPECT_EQ(twice.edges(), normalized.edges());
  EXPECT_EQ(raw.nodes()[0].id, "  Bob  ");  // the input is left alone
}

// A null or blank namespace falls back to "memory"; others are trimmed. A non-text, blank or
// absent app id, or null metadata, gives no app id.
TEST(NormalizeTest, ScopeResolution) {
  EXPECT_EQ(format::resolve_graph_namespace_from_metadata(nullptr), "memory");
  EXPECT_EQ(format::resolve_graph_namespace_from_metadata(Json::parse(R"({"graph_namespace": "  "})")), "memory");
  EXPECT_EQ(format::resolve_graph_namespace_from_metadata(Json::parse(R"({"graph_namespace": " g "})")), "g");
  for (const char* metadata : {R"({"app_id": 3})", R"({"app_id": "  "})", "{}", "null"}) {
    EXPECT_EQ(format::resolve_app_id_from_metadata(Json::parse(metadata)), std::nullopt) << metadata;
  }
  // A source id of 0 gives the empty text while 7 gives "7", and the missing type is also empty.
  const auto key = format::build_relationship_key_from_record(Json::parse(R"({"source_id": 0, "target_id": 7})"));
  EXPECT_EQ(key, (format::RelationshipKey{"", "", "7"}));
}

// A seed whose score of 0.9 does not carry over to facts, as the score check below shows.
KnowledgeSeed seed(std::string text = "bob", std::string source = "text_to_graph") {
  return KnowledgeSeed({.node_properties = Json::parse(R"({"name": "Bob"})"), .seed_text = std::move(text),
                        .score = 0.9, .source = std::move(source)});
}

// When any relationship comes back, each one becomes a fact "start -[type]-> end", with names
// looked up by the nodes' numeric ids. A later record for the same id replaces an earlier one, a
// blank type becomes RELATED_TO and an unknown endpoint names nothing. The relationship id becomes
// the fact id and overwrites kg_fact_id; an id of 0 falls back to the record hash.
TEST(TraversalFactsTest, RelationshipsMakeTheFactsWhenThereAreAny) {
  const std::vector<Json> nodes = {
      Json::parse(R"({"id": 1, "properties": {"name": "Alice", "id": "memory:u1:person:alice"}})"),
      Json::parse(R"({"id": 2, "properties": {"name": "", "id": "memory:u1:person:bob"}})"),
      Json::parse(R"({"id": 2, "properties": {"name": "Bob"}})"),
      Json::parse(R"({"properties": {"name": "Nobody"}})"),
  };
  const std::vector<Json> relationships = {
      Json::parse(R"({"id": 42, "type": "KNOWS", "start_node": 1, "end_node": 2,
                      "properties": {"since": 2020, "kg_fact_id": "stale", "graph_namespace": "memory"}})"),
      Json::parse(R"({"id": 0, "type": "", "start_node": 99, "end_node": 1})"),
  };
  const auto facts = format::traversal_result_to_facts(seed(), nodes, relationships);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].text(), "Alice -[KNOWS]-> Bob");  // the later record of id 2 names it
  EXPECT_EQ(facts[0].fact_id(), "42");
  EXPECT_EQ(facts[0].score(), 0.0);
  EXPECT_EQ(facts[0].path(), (Texts{"Alice", "KNOWS", "Bob"}));
  const Json& m = facts[0].metadata();
  EXPECT_EQ(m["kg_fact_id"], "42");
  EXPECT_EQ(m["since"], 2020);
  EXPECT_EQ(m["graph_namespace"], "memory");
  EXPECT_EQ(m["kg_raw_record"], relationships[0]);
  EXPECT_EQ(m["kg_seed_text"], "bob");
  EXPECT_EQ(m["kg_seed_source"], "text_to_graph");
  EXPECT_EQ(m["kg_source_kind"], "kg");
  EXPECT_EQ(facts[1].text(), " -[RELATED_TO]-> Alice");  // an endpoint missing from the answer
  EXPECT_EQ(facts[1].fact_id(), format::hash_record(relationships[1]));
  EXPECT_EQ(facts[1].fact_id().size(), 64u);
}

// With no relationships, each node becomes a fact. Its text is the storage id from properties,
// else the numeric id as text, so the id 0 gives "0". The fact id is "node:" with the id, or with
// the record hash when the id is 0. Properties that are not an object, or a record that is not
// one, raise ValueError.
TEST(TraversalFactsTest, NodesMakeTheFactsOtherwise) {
  const std::vector<Json> nodes = {
      Json::parse(R"({"id": 7, "properties": {"id": "memory:u1:person:bob"}})"),
      Json::parse(R"({"id": 0})"),
  };
  const auto facts = format::traversal_result_to_facts(seed(), nodes, {});
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0].text(), "memory:u1:person:bob");
  EXPECT_EQ(facts[0].fact_id(), "node:7");
  EXPECT_TRUE(facts[0].relations().empty());
  EXPECT_EQ(facts[1].text(), "0");
  EXPECT_EQ(facts[1].fact_id(), "node:" + format::hash_record(nodes[1]));
  EXPECT_TRUE(format::traversal_result_to_facts(seed(), {}, {}).empty());
  EXPECT_THROW(format::traversal_result_to_facts(seed(), {Json::parse(R"({"id": 1, "properties": [1]})")}, {}),
               zelk::ValueError);
  EXPECT_THROW(format::traversal_result_to_facts(seed(), {Json(3)}, {}), zelk::ValueError);
}

// Case and surrounding blanks in text and entities do not change the signature, but the order of
// the entities does.
TEST(TraversalFactsTest, SignatureIgnoresCaseAndBlanksButNotOrder) {
  auto fact = [](std::string text, Texts entities) {
    return KnowledgeFact({.fact_id = "f", .text = std::move(text), .entities = std::move(entities),
                          .relations = {"KNOWS"}, .path = {"Alice", "KNOWS", "Bob"}});
  };
  const auto signature = format::build_fact_signature(fact("Alice -[KNOWS]-> Bob", {"Alice", "Bob"}));
  EXPECT_EQ(signature, "083fd41a0653ec9e8d2122c3e045c87bfe0f101aabdb443c90e96fabc2e13bb1");
  EXPECT_EQ(format::build_fact_signature(fact("  alice -[knows]-> BOB ", {"ALICE ", "bob"})), signature);
  EXPECT_NE(format::build_fact_signature(fact("Alice -[KNOWS]-> Bob", {"Bob", "Alice"})), signature);
}

// One relationship and no nodes, so the given properties end up in the fact's metadata.
KnowledgeFact owned_fact(Json properties) {
  const auto facts = format::traversal_result_to_facts(
      seed(), {}, {Json{{"id", 1}, {"type", "KNOWS"}, {"properties", std::move(properties)}}});
  return facts.front();
}

// User u1 keeps fact 0 through its key and fact 3, whose empty key list falls back to kg_user_id.
// Fact 1's keys name only u2, so its kg_user_id is ignored, and the malformed fact is dropped with
// one warning rather than falling back. User and agent are matched across keys separately, so u1
// with a2 keeps fact 0. A metadata filter needs every key to match by type as well, so the text
// "1" leaves fact 3 out; a null filter value matches an absent key.
TEST(FactFilterTest, OwnerScopesAndMetadata) {
  Json two_owners = Json::object();
  two_owners["kg_owner_identity_keys"] = Texts{key_of("S", "u2", "a2"), key_of("T", "u1", "a1")};
  two_owners["kg_user_id"] = "u2";
  two_owners["flag"] = "1";
  Json only_u2 = Json::object();
  only_u2["kg_owner_identity_keys"] = Texts{key_of("S", "u2")};
  only_u2["kg_user_id"] = "u1";
  Json malformed = Json::object();
  malformed["kg_owner_identity_keys"] = Texts{"{"};
  malformed["kg_user_id"] = "u1";
  Json empty_list = Json::object();
  empty_list["kg_owner_identity_keys"] = Json::array();
  empty_list["kg_user_id"] = "u1";
  empty_list["flag"] = 1;
  const std::vector<KnowledgeFact> facts = {owned_fact(two_owners), owned_fact(only_u2), owned_fact(malformed),
                                            owned_fact(empty_list), owned_fact(Json::object())};
  // Each fact's metadata differs, so each kept fact maps back to exactly one index.
  auto kept = [&](std::optional<std::string> user, std::optional<std::string> agent, std::optional<Json> metadata) {
    std::vector<std::size_t> indexes;
    for (const auto& fact : format::filter_facts(facts, user, agent, metadata)) {
      for (std::size_t i = 0; i < facts.size(); ++i) {
        if (facts[i].metadata() == fact.metadata()) indexes.push_back(i);
      }
    }
    return indexes;
  };
  zelk::testing::LogCapture capture;
  EXPECT_EQ(kept("u1", std::nullopt, std::nullopt), (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(capture.messages("WARNING").size(), 1u);  // the malformed key, once
  EXPECT_EQ(kept(std::nullopt, "a1", std::nullopt), (std::vector<std::size_t>{0}));
  EXPECT_EQ(kept("u1", "a2", std::nullopt), (std::vector<std::size_t>{0}));
  EXPECT_EQ(kept(std::nullopt, std::nullopt, Json::parse(R"({"flag": "1"})")), (std::vector<std::size_t>{0}));
  EXPECT_EQ(kept(std::nullopt, std::nullopt, Json::parse(R"({"flag": "1", "missing": "x"})")),
            (std::vector<std::size_t>{}));
  EXPECT_EQ(kept(std::nullopt, std::nullopt, Json::parse(R"({"absent": null})")).size(), 5u);
  EXPECT_EQ(kept(std::nullopt, std::nullopt, Json::object()).size(), 5u);
}

// Storage ids fold "John.Doe" and "john-doe" into one node: a traversal of one of them must not
// hand back a fact whose record, or whose endpoint name, the other contributed.
TEST(FactFilterTest, OtherUsersContributionsAreDropped) {
  // One identity key per user, under the source "kg-memory-row:" with that user, and the last user
  // as primary.
  auto owned = [](std::initializer_list<std::string> users) {
    Json properties = Json::object();
    Texts keys;
    for (const std::string& user : users) keys.push_back(key_of("kg-memory-row:" + user, user));
    properties["kg_owner_identity_keys"] = keys;
    properties["kg_user_id"] = *std::prev(users.end());
    return properties;
  };
  const std::vector<Json> nodes = {
      Json{{"id", 1}, {"properties", owned({"John.Doe"})}},
      Json{{"id", 2}, {"properties", owned({"john-doe"})}},
      Json{{"id", 3}, {"properties", Json::object()}},  // ownership cleared: no one named
  };
  // Relationship 10 is owned by John.Doe alone and ends at the unowned node. Relationship 11 is
  // also owned by john-doe, and 12 ends at node 2, whose name john-doe contributed.
  const std::vector<Json> relationships = {
      Json{{"id", 10}, {"type", "A"}, {"start_node", 1}, {"end_node", 3}, {"properties", owned({"John.Doe"})}},
      Json{{"id", 11}, {"type", "B"}, {"start_node", 1}, {"end_node", 3}, {"properties", owned({"John.Doe", "john-doe"})}},
      Json{{"id", 12}, {"type", "C"}, {"start_node", 1}, {"end_node", 2}, {"properties", owned({"John.Doe"})}},
  };
  const auto facts = format::traversal_result_to_facts(seed(), nodes, relationships);
  // Only fact 10 survives: the other two each rest on a record or an endpoint from another user.
  const auto kept = format::drop_other_users_facts(facts, nodes, "John.Doe");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].fact_id(), "10");
  // A user owning none of these records gets nothing back, fact 10 included.
  EXPECT_TRUE(format::drop_other_users_facts(facts, nodes, "someone").empty());
}

}  // namespace
