// The stored formats of the knowledge client: storage node identifiers, owner identity keys,
// record hashes, property values and statement texts are compared as text with what earlier
// writes left in the graph, so each is checked here to the byte.
#include "knowledge/stores/detail/graph_store_format.hpp"

#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace format = zelk_memory::knowledge::stores::detail;
using zelk::Json;

namespace {

// The fixed start of the warning logged when an identity key cannot be parsed during cleanup; it
// is matched only as a prefix, so whatever the message carries after it does not change a count.
const std::string kMalformedWarningPrefix = "Skipping malformed KG owner identity key during cleanup: ";

// Counts only records from the GraphDataStoreKnowledgeClient logger at level WARNING that begin
// with that prefix, so other warnings caught by the same capture leave the count alone.
std::size_t malformed_warnings(const zelk::testing::LogCapture& capture) {
  std::size_t count = 0;
  for (const auto& record : capture.records()) {
    if (record.logger == "GraphDataStoreKnowledgeClient" && record.level == "WARNING" &&
        record.message.starts_with(kMalformedWarningPrefix)) {
      ++count;
    }
  }
  return count;
}

// Storage ids take the form memory:<user>:<type>:<name>, each part lowercased with runs of other
// characters folded into one hyphen and trimmed: "ACME, Inc." becomes "acme-inc", "Straße" becomes
// "strasse", but "Müller" becomes "m-ller". A part left empty gets a twelve-hex-digit text that
// differs with the raw input, as the blank, "!!!" and "北京" rows show. A raw id already in the
// right scope passes through unchanged, case and spaces included; one in another scope, or with
// only three parts, is normalised like any name.
TEST(StorageIdTest, FragmentsAndIdentifiers) {
  struct Case {
    std::optional<std::string> user;
    std::string type;
    std::string raw;
    std::string expected;
  };
  // A missing user and an empty user give the same id, while a blank user gives another.
  const std::vector<Case> cases = {
      {"Alice", "Person", "Bob Smith", "memory:alice:person:bob-smith"},
      {std::nullopt, "Person", "Bob", "memory:465df9ded599:person:bob"},
      {"", "Person", "Bob", "memory:465df9ded599:person:bob"},
      {"u-1", "Organization", "ACME, Inc.", "memory:u-1:organization:acme-inc"},
      {"Alice_01", "Person", "  --Bob--  ", "memory:alice-01:person:bob"},
      {"Alice", "Person", "Straße", "memory:alice:person:strasse"},
      {"alice", "Person", "!!!", "memory:alice:person:98e203e91651"},
      {"alice", "", "Bob", "memory:alice:465df9ded599:bob"},
      {"Alice", "Person", "memory:alice:person:Bob Smith", "memory:alice:person:Bob Smith"},
      {"alice", "entity", "memory:alice:person:bob", "memory:alice:entity:memory-alice-person-bob"},
      {"  ", "Person", "Bob", "memory:aeb4f2675db6:person:bob"},  // blanks are not the empty text
      {"U1", "Person", "memory:u1:person", "memory:u1:person:memory-u1-person"},
      {"alice", "Person", "Müller", "memory:alice:person:m-ller"},
      {"alice", "Person", "北京", "memory:alice:person:a85dac8e99c8"},
  };
  // The raw text is streamed so that a failing row names itself.
  for (const Case& c : cases) {
    EXPECT_EQ(format::build_storage_node_id(c.user, c.type, c.raw), c.expected) << c.raw;
  }
  // Underscores count as separators like spaces and dots, and the trailing period leaves no hyphen
  // behind.
  EXPECT_EQ(format::normalize_storage_fragment("New York."), "new-york");
  EXPECT_EQ(format::normalize_storage_fragment("  --Hello__World--  "), "hello-world");
  EXPECT_EQ(format::normalize_storage_fragment("user_42"), "user-42");
  // Nothing survives normalisation here, so the hex text is used instead.
  EXPECT_EQ(format::normalize_storage_fragment("--"), "4c39622a8597");

  // The scope check normalises user and type before comparing, so "U1" and "Person" match "u1" and
  // "person"; an empty name still counts as in scope, and a missing user does not match the "u1"
  // fragment.
  EXPECT_TRUE(format::has_expected_storage_id_scope("memory:u1:person:alice", "U1", "Person"));
  EXPECT_TRUE(format::has_expected_storage_id_scope("memory:u1:person:", "U1", "Person"));
  EXPECT_FALSE(format::has_expected_storage_id_scope("memory:u1:person:alice", std::nullopt, "Person"));
}

TEST(IdentityKeyTest, BuiltByteExactAndParsedBack) {
  EXPECT_EQ(format::build_identity_key("s1", std::string("u1"), std::nullopt),
            R"({"agent_id":null,"source_id":"s1","user_id":"u1"})");
  const std::string escaped = format::build_identity_key("s1", std::string("Jos\u00e9 \U0001F600\t\"/"), std::nullopt);
  EXPECT_EQ(escaped, R"({"agent_id":null,"source_id":"s1","user_id":"Jos\u00e9 \ud83d\ude00\t\"/"})");
  EXPECT_EQ(format::parse_identity_key(escaped).user_id, Json("Jos\u00e9 \U0001F600\t\"/"));

  // A numeric source becomes the text "7" while a numeric user stays a number; extra members are
  // ignored, and a missing source gives the empty text.
  auto parsed = format::parse_identity_key(R"({"agent_id":null,"source_id":"s1","user_id":""})");
  EXPECT_EQ(parsed.source_id, "s1");
  EXPECT_TRUE(parsed.user_id.is_null());  // an empty user parses as none
  EXPECT_TRUE(parsed.agent_id.is_null());
  parsed = format::parse_identity_key(R"({"source_id":7,"user_id":5,"extra":1})");
  EXPECT_EQ(parsed.source_id, "7");
  EXPECT_EQ(parsed.user_id, Json(5));
  EXPECT_EQ(format::parse_identity_key("{}").source_id, "");
}

// The strict parser throws JsonDecodeError for text that is not JSON and AttributeError for JSON
// that is not an object. The safe parser returns nothing for each of these, a bare string and a
// thousand-deep nesting alike, and logs exactly one warning for each.
TEST(IdentityKeyTest, MalformedKeysFailOrWarnOnce) {
  EXPECT_THROW(format::parse_identity_key("not json"), zelk::JsonDecodeError);
  EXPECT_THROW(format::parse_identity_key("[1]"), zelk::AttributeError);
  for (const std::string& key : {std::string("not json"), std::string("[1]"), std::string("\"text\""),
                                 std::string(1000, '[')}) {
    // A new capture for each key, so every count covers that key alone.
    zelk::testing::LogCapture capture;
    EXPECT_FALSE(format::safe_parse_identity_key(key).has_value()) << key.substr(0, 10);
    EXPECT_EQ(malformed_warnings(capture), 1u);
  }
}

// Duplicates are found by exact text, so "a" and "A" both stay, the empty text is kept once, and
// order follows first occurrence.
TEST(IdentityKeyTest, UniqueStringsKeepFirstOccurrences) {
  EXPECT_EQ(format::unique_strings({"b", "a", "b", "A", "", ""}), (std::vector<std::string>{"b", "a", "A", ""}));
}

// The canonical form sorts keys at every depth, separates with ", " and ": " and escapes
// non-ASCII; the hash is the 64-hex-digit digest of that text, so two records differing only in
// key order hash alike.
TEST(RecordHashTest, CanonicalJsonAndDigest) {
  const Json record = Json::parse(R"({"z": 1, "b": [1, 2], "c": {"y": null, "a": "Caf\u00e9"}})");
  EXPECT_EQ(format::canonical_json(record), R"({"b": [1, 2], "c": {"a": "Caf\u00e9", "y": null}, "z": 1})");
  EXPECT_EQ(format::hash_record(record), "f3db674d2a49ed821e82c3e57c3378b4b5510035f8b6981040800406dc05f213");
  EXPECT_EQ(format::hash_record(Json::parse(R"({"a": 1, "b": 2})")),
            format::hash_record(Json::parse(R"({"b": 2, "a": 1})")));
}

// Null values are dropped; scalars, empty lists and lists of only texts or only reals are kept as
// they are. Lists holding a null, objects, mixed types or integers beside reals, and nested
// objects, are stored as their canonical JSON text.
TEST(SanitizeTest, PropertyValues) {
  const Json properties = Json::parse(R"({
    "b": 1, "a": null, "c": 2, "empty": "", "zero": 0, "no": false, "texts": ["x", "y"], "reals": [1.5, 2.5],
    "none_list": [], "holes": [1, null], "nested": [{"k": 1}], "mixed": ["x", 1, true], "numbers": [1, 1.5],
    "map": {"z": 1, "b": [1, 2], "c": {"y": null, "a": "Caf\u00e9"}}})");
  const Json sanitized = format::sanitize_properties(properties);
  // Both sides go through parse and dump so that only content is compared, not key order.
  EXPECT_EQ(sanitized.dump(), Json::parse(R"({
    "b": 1, "c": 2, "empty": "", "zero": 0, "no": false, "texts": ["x", "y"], "reals": [1.5, 2.5],
    "none_list": [], "holes": "[1, null]", "nested": "[{\"k\": 1}]", "mixed": "[\"x\", 1, true]",
    "numbers": "[1, 1.5]",
    "map": "{\"b\": [1, 2], \"c\": {\"a\": \"Caf\\u00e9\", \"y\": null}, \"z\": 1}"})").dump());
}

// The sixteen statements, as the graph store receives them.
TEST(StatementTest, TextsOfEveryVariant) {
  // The plain and app-scoped texts share head and tail; the plain one has an empty line where the
  // scoped one has its app_id filter line.
  auto both = [](const std::string& plain_line_between, std::string head, std::string tail,
                 const std::string& scoped) {
    return std::pair{head + plain_line_between + tail, head + scoped + tail};
  };
  // The filter lines for statements that name the node as n or the relationship as r.
  const std::string n = "  AND n.app_id = $app_id\n";
  const std::string r = "  AND r.app_id = $app_id\n";
  // The tail shared by both relationship-fetch statements.
  const std::string returning_relationships =
      "RETURN DISTINCT\n    a.id AS source_id,\n    type(r) AS type,\n    b.id AS target_id,\n"
      "    properties(r) AS properties\n";
  // The head shared by the relationship update and delete statements.
  const std::string relationship_match =
      "\nMATCH (a {id: $source_id})-[r]->(b {id: $target_id})\nWHERE type(r) = $relation_type\n"
      "  AND r.graph_namespace = $graph_namespace\n";
  // The row holds references to the library's own statement texts, not copies of them.
  struct Row {
    const std::string& plain;
    const std::string& scoped;
    std::pair<std::string, std::string> expected;
  };
  // Eight pairs, the plain and app-scoped form of each statement.
  const std::vector<Row> rows = {
      {format::FETCH_EXISTING_NODES_QUERY, format::FETCH_EXISTING_NODES_WITH_APP_ID_QUERY,
       both("\n",
            "\nUNWIND $node_ids AS node_id\nMATCH (n {id: node_id})\nWHERE n.graph_namespace = $graph_namespace\n",
            "RETURN DISTINCT n.id AS id, properties(n) AS properties\n", n)},
      {format::FETCH_EXISTING_RELATIONSHIPS_QUERY, format::FETCH_EXISTING_RELATIONSHIPS_WITH_APP_ID_QUERY,
       both("\n",
            "\nUNWIND $relationships AS relationship\n"
            "MATCH (a {id: relationship.source_id})-[r]->(b {id: relationship.target_id})\n"
            "WHERE type(r) = relationship.type\n  AND r.graph_namespace = $graph_namespace\n",
            returning_relationships, r)},
      {format::FETCH_CONTRIBUTION_NODES_QUERY, format::FETCH_CONTRIBUTION_NODES_WITH_APP_ID_QUERY,
       both("\n",
            "\nMATCH (n)\nWHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])\n"
            "   OR n.kg_source_id = $source_id)\n  AND n.graph_namespace = $graph_namespace\n",
            "RETURN DISTINCT n.id AS id, properties(n) AS properties\n", n)},
      {format::FETCH_CONTRIBUTION_RELATIONSHIPS_QUERY, format::FETCH_CONTRIBUTION_RELATIONSHIPS_WITH_APP_ID_QUERY,
       both("\n",
            "\nMATCH (a)-[r]->(b)\nWHERE ($source_id IN coalesce(r.kg_owner_source_ids, [])\n"
            "   OR r.kg_source_id = $source_id)\n  AND r.graph_namespace = $graph_namespace\n",
            returning_relationships, r)},
      {format::UPDATE_NODE_OWNERS_QUERY, format::UPDATE_NODE_OWNERS_WITH_APP_ID_QUERY,
       both("\n", "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n",
            "SET n.kg_owner_source_ids = $owner_source_ids,\n    n.kg_owner_identity_keys = $owner_identity_keys,\n"
            "    n.kg_source_id = $primary_source_id,\n    n.kg_user_id = $primary_user_id,\n"
            "    n.kg_agent_id = $primary_agent_id\nRETURN count(n) AS updated\n",
            n)},
      {format::UPDATE_RELATIONSHIP_OWNERS_QUERY, format::UPDATE_RELATIONSHIP_OWNERS_WITH_APP_ID_QUERY,
       both("\n", relationship_match,
            "SET r.kg_owner_source_ids = $owner_source_ids,\n    r.kg_owner_identity_keys = $owner_identity_keys,\n"
            "    r.kg_source_id = $primary_source_id,\n    r.kg_user_id = $primary_user_id,\n"
            "    r.kg_agent_id = $primary_agent_id\nRETURN count(r) AS updated\n",
            r)},
      {format::DELETE_RELATIONSHIP_BY_KEY_QUERY, format::DELETE_RELATIONSHIP_BY_KEY_WITH_APP_ID_QUERY,
       both("\n", relationship_match, "DELETE r\n", r)},
      {format::DELETE_ORPHAN_NODE_BY_ID_QUERY, format::DELETE_ORPHAN_NODE_BY_ID_WITH_APP_ID_QUERY,
       both("\n", "\nMATCH (n {id: $node_id})\nWHERE n.graph_namespace = $graph_namespace\n",
            "  AND NOT (n)--()\nDELETE n\nRETURN count(n) AS deleted\n", n)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.plain, row.expected.first);
    EXPECT_EQ(row.scoped, row.expected.second);
  }
  // The app_id member is present only when an application id is given, the empty text included.
  EXPECT_EQ(format::build_query_scope_parameters("memory", std::nullopt).dump(), R"({"graph_namespace":"memory"})");
  EXPECT_EQ(format::build_query_scope_parameters("memory", std::string("")).dump(),
            R"({"graph_namespace":"memory","app_id":""})");
  // An empty application id still picks the scoped statement; comparing addresses checks that the
  // library's own constant comes back, not an equal copy.
  EXPECT_EQ(&format::resolve_query_by_app_scope(format::DELETE_ORPHAN_NODE_BY_ID_QUERY,
                                                format::DELETE_ORPHAN_NODE_BY_ID_WITH_APP_ID_QUERY, std::string("")),
            &format::DELETE_ORPHAN_NODE_BY_ID_WITH_APP_ID_QUERY);
}

}  // namespace
