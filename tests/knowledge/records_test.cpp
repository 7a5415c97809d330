/*
 * Checks that the knowledge record types reject missing required fields and non-map metadata with
 * a ValidationError, accept empty strings, fill in their documented defaults, and that a fact
 * converts to a chunk without changing its own metadata.
 */
#include "knowledge.hpp"
#include "knowledge/models/schema.hpp"

#include <gtest/gtest.h>

#include <zelk/errors.hpp>

namespace knowledge = zelk_memory::knowledge;
using zelk::Json;

namespace {

TEST(KnowledgeRecordsTest, RequiredFieldsAndMapsAreChecked) {
  EXPECT_THROW(knowledge::GraphContribution({}), zelk::ValidationError);
  EXPECT_THROW(knowledge::models::KnowledgeDeleteTarget({.source_id = "s"}), zelk::ValidationError);
  EXPECT_THROW(knowledge::KnowledgeFact({.fact_id = "f"}), zelk::ValidationError);
  EXPECT_THROW(knowledge::KnowledgeSeed({.seed_text = "bob"}), zelk::ValidationError);
  // A node_properties array is rejected, while the object given at the end of this test is
  // accepted.
  EXPECT_THROW(knowledge::KnowledgeSeed({.node_properties = Json::array(), .seed_text = "bob"}), zelk::ValidationError);
  EXPECT_THROW(knowledge::GraphContribution({.source_id = "s", .metadata = Json("x")}), zelk::ValidationError);
  try {
    knowledge::ExtractedGraphPayload({.nodes = {{.id = "n", .type = "T", .metadata = Json::array()}}});
    FAIL() << "a node's metadata must be a map";
  } catch (const zelk::ValidationError& e) {
    // The message gives the error count, the record name, the dotted path to the bad value (with
    // the list index 0), and the reason.
    EXPECT_STREQ(e.what(), "1 validation error for ExtractedGraphPayload\nnodes.0.metadata\n  Input should be a valid dictionary");
  }
  // Empty identifiers are valid values; defaults are the documented ones.
  knowledge::GraphContribution empty({.source_id = ""});
  EXPECT_TRUE(empty.nodes().empty());
  EXPECT_EQ(empty.metadata(), Json::object());
  // With no source given, facts report "kg" and seeds report "heuristic".
  EXPECT_EQ(knowledge::KnowledgeFact({.fact_id = "", .text = ""}).source(), "kg");
  EXPECT_EQ(knowledge::KnowledgeSeed({.node_properties = Json::object(), .seed_text = "s"}).source(), "heuristic");
}

TEST(KnowledgeRecordsTest, FactToChunkPutsTheFactKeysLast) {
  const knowledge::KnowledgeFact fact({.fact_id = "f1",
                                       .text = "Alice -[KNOWS]-> Bob",
                                       .entities = {"Alice", "Bob"},
                                       .relations = {"KNOWS"},
                                       .metadata = Json::parse(R"({"kg_fact_id": "old", "a": 1, "kg_source_kind": "x"})")});
  const zelk_core::Chunk chunk = fact.to_chunk();
  EXPECT_EQ(chunk.id, "f1");
  EXPECT_EQ(chunk.content, "Alice -[KNOWS]-> Bob");
  EXPECT_FALSE(chunk.score.has_value());
  // Keys already present keep their position but get the fact's values, so kg_fact_id becomes "f1"
  // and kg_source_kind becomes "kg". The entity, relation and empty path keys are added after the
  // caller's keys.
  EXPECT_EQ(chunk.metadata.dump(),
            R"({"kg_fact_id":"f1","a":1,"kg_source_kind":"kg","kg_entities":["Alice","Bob"],"kg_relations":["KNOWS"],"kg_path":[]})");
  // The fact's own metadata still says "old", so to_chunk writes into a copy.
  EXPECT_EQ(fact.metadata()["kg_fact_id"], "old");
}

}  // namespace
