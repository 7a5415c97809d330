// From conversation to graph records: the model answer parser, the transformer over the model
// stand-in, the mapping of graph documents, the extractor and the contribution factory.
#include "knowledge/extractors.hpp"

#include <gtest/gtest.h>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk_inference::Message;
using zelk_memory::knowledge::extractors::ContributionBuildArgs;
using zelk_memory::knowledge::extractors::GraphContributionFactory;
using zelk_memory::knowledge::models::ExtractedGraphPayload;
using zelk_misc::GraphDocument;
using zelk_misc::GraphNode;
using zelk_misc::GraphRelationship;
using Extractor = zelk_memory::knowledge::extractors::ZelkMiscTextToGraphExtractor;
using Texts = std::vector<std::string>;

// Each call gets a fresh event loop that is closed before returning, so no loop state carries from
// one test step to the next.
template <class T>
T run(aio::Task<T> task) {
  aio::EventLoop loop;
  T result = loop.run_until_complete(std::move(task));
  loop.close();
  return result;
}

// ---- The model's answer ----------------------------------------------------------------------

TEST(GraphAnswerParser, ReadsTheDocumentedShape) {
  // The answer is wrapped in a json fence, names Alice twice with different types, and names Acme
  // only as a relationship target.
  const auto document = zelk_misc::parse_graph_answer(
      "```json\n{\"nodes\": [{\"id\": \"Alice\", \"type\": \"Person\", \"properties\": {\"name\": \"Alice\", \"age\": 41}},"
      " {\"id\": \"Alice\", \"type\": \"Robot\"}], \"relationships\": [{\"source\": \"Alice\", \"target\": \"Acme\","
      " \"type\": \"WORKS_AT\"}]}\n```");
  ASSERT_TRUE(document);
  ASSERT_EQ(document->nodes.size(), 2u);  // Alice once (first description), Acme added as an end
  // Properties come through as written, the number 41 included; the later Robot entry for the same
  // id is dropped.
  EXPECT_EQ(document->nodes[0], (GraphNode{"Alice", "Person", Json::parse(R"({"name": "Alice", "age": 41})")}));
  // An end named only by a relationship becomes a node of type "Node" with empty properties.
  EXPECT_EQ(document->nodes[1], (GraphNode{"Acme", "Node", Json::object()}));
  ASSERT_EQ(document->relationships.size(), 1u);
  // Relationship ends point at node records, and the filled-in end carries the "Node" type.
  EXPECT_EQ(document->relationships[0].source->id, "Alice");
  EXPECT_EQ(document->relationships[0].target->type, "Node");
}

// Under these limits each answer below must be refused, and a refusal always fills the problem
// text.
TEST(GraphAnswerParser, RefusesEverythingElse) {
  const zelk_misc::GraphAnswerLimits small{.max_answer_bytes = 400, .max_nodes = 2, .max_relationships = 1,
                                           .max_text_bytes = 8, .max_properties = 1};
  // The cases show the rules: the top level must be an object holding nodes and relationships and
  // no other member; property values must be flat; ids must be non-blank strings; a cypher fence
  // is refused. In "ends past the node limit" the two nodes already reach max_nodes of 2, so
  // adding the unnamed end Z would make a third; "long text" has a 10-byte id against the 8-byte
  // cap; "too long" is 401 bytes against 400.
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"prose", "Alice works at Acme."},
      {"truncated", R"({"nodes": [{"id": "A", "type")"},
      {"a list", R"([{"id": "A"}])"},
      {"no relationships", R"({"nodes": []})"},
      {"unknown member", R"({"nodes": [], "relationships": [], "cypher": "MATCH (n) DETACH DELETE n"})"},
      {"nested property", R"({"nodes": [{"id": "A", "type": "T", "properties": {"x": {"y": 1}}}], "relationships": []})"},
      {"list property", R"({"nodes": [{"id": "A", "type": "T", "properties": {"x": [1]}}], "relationships": []})"},
      {"number id", R"({"nodes": [{"id": 7, "type": "T"}], "relationships": []})"},
      {"blank id", R"({"nodes": [{"id": "  ", "type": "T"}], "relationships": []})"},
      {"too many nodes", R"({"nodes": [{"id": "A", "type": "T"}, {"id": "B", "type": "T"}, {"id": "C", "type": "T"}], "relationships": []})"},
      {"ends past the node limit", R"({"nodes": [{"id": "A", "type": "T"}, {"id": "B", "type": "T"}], "relationships": [{"source": "A", "target": "Z", "type": "R"}]})"},
      {"too many relationships", R"({"nodes": [], "relationships": [{"source": "A", "target": "B", "type": "R"}, {"source": "A", "target": "B", "type": "R"}]})"},
      {"long text", R"({"nodes": [{"id": "ABCDEFGHIJ", "type": "T"}], "relationships": []})"},
      {"too many properties", R"({"nodes": [{"id": "A", "type": "T", "properties": {"a": 1, "b": 2}}], "relationships": []})"},
      {"deep nesting", std::string(300, '[') + std::string(300, ']')},
      {"too long", std::string(401, ' ')},
      {"invalid UTF-8", "{\"nodes\": [{\"id\": \"\xff\", \"type\": \"T\"}], \"relationships\": []}"},
      {"fence of another language", "```cypher\n{\"nodes\": [], \"relationships\": []}\n```"},
  };
  // Each case is parsed on its own, with a fresh problem string, so one case's message cannot
  // satisfy another's check.
  for (const auto& [name, answer] : answers) {
    std::string problem;
    EXPECT_FALSE(zelk_misc::parse_graph_answer(answer, small, &problem)) << name;
    EXPECT_FALSE(problem.empty()) << name;
  }
}

TEST(GraphAnswerParser, StrictModeKeepsTheAllowedTypes) {
  // Bob's type is the lower-case "person", which makes the filters below show how type case is
  // handled.
  auto document = *zelk_misc::parse_graph_answer(
      R"({"nodes": [{"id": "Alice", "type": "Person"}, {"id": "Acme", "type": "Organization"}, {"id": "Bob", "type": "person"}],
          "relationships": [{"source": "Alice", "target": "Acme", "type": "WORKS_AT"},
                            {"source": "Alice", "target": "Bob", "type": "KNOWS"},
                            {"source": "Bob", "target": "Alice", "type": "LIKES"}]})");
  // Filtering by "Person" keeps Alice and Bob, so node type matching ignores case; Acme goes, and
  // with it every relationship that touches Acme.
  auto only_people = zelk_misc::LMBasedGraphTransformer::filter_document(document, Texts{"Person"}, std::nullopt);
  EXPECT_EQ(only_people.nodes.size(), 2u);
  EXPECT_EQ(only_people.relationships.size(), 2u);  // WORKS_AT went with Acme
  // The allowed list mixes a bare type "likes" with a source type, relationship type, target type
  // triple: "likes" keeps LIKES despite the case, the triple keeps WORKS_AT from Person to
  // Organization, and KNOWS matches neither.
  auto triples = zelk_misc::LMBasedGraphTransformer::filter_document(
      document, std::nullopt,
      std::vector<zelk_misc::AllowedRelationship>{std::string("likes"),
                                                   std::array<std::string, 3>{"Person", "WORKS_AT", "Organization"}});
  ASSERT_EQ(triples.relationships.size(), 2u);
  // The kept relationships stay in their original order.
  EXPECT_EQ(triples.relationships[0].type, "WORKS_AT");
  EXPECT_EQ(triples.relationships[1].type, "LIKES");
}

TEST(LMBasedGraphTransformer, AsksTheModelAndRefusesHostileAnswers) {
  zelk::testing::OpenAIModelServer models;
  // The "openai/" prefix is stripped before the request, as the model in the request body shows;
  // another prefix, or no model id at all, makes construction throw ValueError.
  zelk_misc::LMBasedGraphTransformer transformer({.model_id = "openai/gpt-5-nano",
                                                  .credentials = zelk::ValueMap{{"api_key", "test-key"}, {"base_url", models.base_url()}},
                                                  .use_structured_output = true});
  // The first reply is cut-off JSON that also nests a property; the responder set next answers
  // every later chat call.
  models.script_chat_reply(R"({"nodes": [{"id": "Alice", "type": "Person", "properties": {"x": {"deep": [1]}}}],)");
  models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
  zelk::testing::LogCapture logs;
  // Both chunks carry the same text, so only the scripted first reply tells them apart.
  const auto documents = run(transformer.convert_to_graph_documents(
      {zelk_core::Chunk{.id = "c1", .content = "user: Alice works at Acme"},
       zelk_core::Chunk{.id = "c2", .content = "user: Alice works at Acme"}}));
  // A refused answer drops that chunk's document and logs one warning naming the chunk; the other
  // chunk's document is still returned.
  ASSERT_EQ(documents.size(), 1u);  // the first answer was refused
  EXPECT_EQ(documents[0].source.id, "c2");
  EXPECT_EQ(documents[0].nodes.size(), 2u);
  ASSERT_EQ(documents[0].relationships.size(), 1u);
  EXPECT_EQ(documents[0].relationships[0].type, "WORKS_AT");
  const auto warnings = logs.messages("WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Graph extraction answer for chunk c1 was refused: ")) << warnings[0];

  // The last request shows what is sent: structured output becomes a json_object response format,
  // and the second message is the chunk text after a "Conversation:" line.
  const auto body = zelk::parse_json(models.requests().back().body);
  EXPECT_EQ(body["model"], "gpt-5-nano");
  EXPECT_EQ(body["response_format"], Json::parse(R"({"type": "json_object"})"));
  EXPECT_EQ(body["messages"][1]["content"], "Conversation:\nuser: Alice works at Acme");

  EXPECT_THROW(zelk_misc::LMBasedGraphTransformer({.model_id = "other/model"}), zelk::ValueError);
  EXPECT_THROW(zelk_misc::LMBasedGraphTransformer({}), zelk::ValueError);
}

// ---- Mapping ---------------------------------------------------------------------------------

GraphNode node(std::optional<std::string> id, std::optional<std::string> type, Json properties = Json::object()) {
  return GraphNode{std::move(id), std::move(type), std::move(properties)};
}

TEST(GraphDocumentMapping, NodesEdgesAndFacts) {
  // A node without id or type maps to an empty id and the type "Node", but a type given as an
  // empty string stays empty.
  EXPECT_EQ(Extractor::_to_node(GraphNode{}), (zelk_core::Node{"", "Node", Json::object()}));
  EXPECT_EQ(Extractor::_to_node(node("a", "")).type, "");

  const auto alice = node("person-1", "Person", Json{{"name", "Alice"}});
  const auto acme = node("acme", "Org");
  GraphRelationship works{alice, acme, "WORKS_AT", Json{{"since", 2020}}};
  // The edge id is the source id, the type and the target id joined by colons; the relationship's
  // properties move onto the edge unchanged.
  const auto edge = Extractor::_to_edge(works);
  EXPECT_EQ(edge, (zelk_core::Edge{"person-1:WORKS_AT:acme", "WORKS_AT", "person-1", "acme", Json{{"since", 2020}}}));
  // An end is labelled by its "name" property when it has one, otherwise by its id: "Alice" for
  // the first end, "acme" for the second.
  EXPECT_EQ(Extractor::_relationship_to_fact(works), "Alice -[WORKS_AT]-> acme");

  struct Row {
    std::string name;
    GraphRelationship relationship;
    std::string edge_id;
    std::string fact;
  };
  // Edge ids keep the type exactly as given, spaces included, and use "Relationship" when the type
  // is absent; facts trim the type and are empty when the type is empty or either end has no
  // label. In "label order", the blank name is skipped in favour of "label", and the number 42 is
  // skipped in favour of "title".
  const std::vector<Row> rows = {
      {"no ends", {std::nullopt, std::nullopt, "KNOWS", Json::object()}, ":KNOWS:", ""},
      {"no type", {node("alice", "P"), node("bob", "P"), std::nullopt, Json::object()}, "alice:Relationship:bob",
       "alice -[Relationship]-> bob"},
      {"spaced type", {node("alice", "P"), node("bob", "P"), " KNOWS ", Json::object()}, "alice: KNOWS :bob",
       "alice -[KNOWS]-> bob"},
      {"empty type", {node("alice", "P"), node("bob", "P"), "", Json::object()}, "alice::bob", ""},
      {"case kept", {node("alice", "P"), node("bob", "P"), "works_at", Json::object()}, "alice:works_at:bob",
       "alice -[works_at]-> bob"},
      {"label order", {node("x", "P", Json{{"name", "  "}, {"label", "Bob"}}), node("y", "P", Json{{"name", 42}, {"title", "Dr. Smith"}}),
                       "KNOWS", Json::object()}, "x:KNOWS:y", "Bob -[KNOWS]-> Dr. Smith"},
      {"end without a label", {node(std::nullopt, "P"), node("bob", "P"), "KNOWS", Json::object()}, ":KNOWS:bob", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Extractor::_to_edge(row.relationship).id, row.edge_id) << row.name;
    EXPECT_EQ(Extractor::_relationship_to_fact(row.relationship), row.fact) << row.name;
  }
  // The id used as a label is trimmed.
  EXPECT_EQ(Extractor::_resolve_node_label(node("  Alice  ", "P")), "Alice");
}

// The id is "kg", the user and the agent, then a suffix built from the text, all joined by colons;
// colons inside the agent are not escaped, and an empty user leaves two colons in a row.
TEST(GraphDocumentMapping, ChunkIdsAreFixedToTheByte) {
  EXPECT_EQ(Extractor::_build_chunk_id("u1", "a1", "user: Alice works at Acme"), "kg:u1:a1:1c3fc822fb38");
  EXPECT_EQ(Extractor::_build_chunk_id("", "a:b", "user: Alice works at Acme"), "kg::a:b:1c3fc822fb38");
}

// ---- Extractor -------------------------------------------------------------------------------

class ReleasingInvoker : public zelk_inference::BaseLMInvoker, public aio::CleanupHooks {
 public:
  std::string type_name() const override { return "ReleasingInvoker"; }
  // Only the release-resources action gets a hook; each time the hook runs it counts one release.
  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override {
    if (action != aio::RELEASE_RESOURCES_HOOK) return std::nullopt;
    return aio::CleanupHook{this, [this]() -> aio::HookResult {
                              ++releases;
                              return std::nullopt;
                            }};
  }
  // Read by the test to see how often the loop ran the hook.
  int releases = 0;
};

class ScriptedTransformer : public zelk_misc::BaseGraphTransformer {
 public:
  // Every call records the chunks it was given and returns the same scripted documents, with no
  // model involved.
  aio::Task<std::vector<GraphDocument>> convert_to_graph_documents(std::vector<zelk_core::Chunk> chunks) override {
    seen.insert(seen.end(), chunks.begin(), chunks.end());
    co_return documents;
  }
  // Returns the invoker the test assigned, which stays null unless a test sets it.
  std::shared_ptr<zelk_inference::BaseLMInvoker> lm_invoker() const override { return invoker; }

  std::vector<GraphDocument> documents;
  std::vector<zelk_core::Chunk> seen;
  std::shared_ptr<zelk_inference::BaseLMInvoker> invoker;
};

TEST(ZelkMiscTextToGraphExtractor, ConversationTextChunkAndMetadata) {
  auto transformer = std::make_shared<ScriptedTransformer>();
  Extractor extractor(transformer);
  // No text: no model call, metadata only ("source_id" kept even when empty).
  auto payload = run(extractor.extract({Message::user("   "), Message::assistant("")}, "u1", "a1", {.source_id = ""}));
  EXPECT_TRUE(transformer->seen.empty());
  // The metadata keeps "source_id" even when it is empty.
  EXPECT_EQ(payload.metadata(), Json::parse(R"({"extractor_name": "zelk_misc_lm_based_graph_transformer", "source_id": ""})"));

  auto metadata = Json::parse(R"({"app_id": "app"})");
  // Messages are trimmed and empty ones dropped; the parts of a multi-part message are trimmed,
  // blank parts dropped, and the rest joined by one space; each line reads "role: text", and lines
  // are joined by newlines.
  payload = run(extractor.extract({Message::user("  Alice works at Acme "), Message::assistant(""),
                                   Message::user({std::string(" a "), std::string("  "), std::string("b")}, Json::object())},
                                  "u1", "a1", {.metadata = metadata}));
  ASSERT_EQ(transformer->seen.size(), 1u);
  EXPECT_EQ(transformer->seen[0].content, "user: Alice works at Acme\nuser: a b");
  // Without a source id, the chunk id is built from the user, the agent and the joined text.
  EXPECT_EQ(transformer->seen[0].id, Extractor::_build_chunk_id("u1", "a1", "user: Alice works at Acme\nuser: a b"));
  // The caller's metadata goes onto the chunk as is and into the payload under "source_metadata";
  // "source_id" is absent when it was not passed.
  EXPECT_EQ(transformer->seen[0].metadata, metadata);
  EXPECT_EQ(payload.metadata(), Json::parse(R"({"extractor_name": "zelk_misc_lm_based_graph_transformer",
                                                 "source_metadata": {"app_id": "app"}})"));
  // A given source id becomes the chunk id itself.
  run(extractor.extract({Message::user("x")}, "u1", "a1", {.source_id = "row-7"}));
  EXPECT_EQ(transformer->seen.back().id, "row-7");
}

TEST(ZelkMiscTextToGraphExtractor, RelationshipWithoutATypeIsDroppedWithAWarning) {
  auto transformer = std::make_shared<ScriptedTransformer>();
  const auto alice = node("Alice", "Person");
  const auto acme = node("Acme", "Org");
  // The first document holds an empty-typed relationship, a typed one and one with no target; the
  // second document holds one node.
  transformer->documents = {
      GraphDocument{.nodes = {alice, acme},
                    .relationships = {GraphRelationship{alice, acme, "", Json::object()},
                                      GraphRelationship{alice, acme, "WORKS_AT", Json::object()},
                                      GraphRelationship{alice, std::nullopt, "KNOWS", Json::object()}}},
      GraphDocument{.nodes = {node("Ignored", "X")}}};
  Extractor extractor(transformer);
  zelk::testing::LogCapture logs;
  const auto payload = run(extractor.extract({Message::user("Alice works at Acme")}, "u1", "a1"));
  // Only the first document is read, so the "Ignored" node never appears.
  EXPECT_EQ(payload.nodes().size(), 2u);  // the second document is not read
  // The empty-typed relationship is dropped, but the one with no target stays as an edge whose id
  // ends in a colon, and it yields no fact because that end has no label.
  ASSERT_EQ(payload.edges().size(), 2u);
  EXPECT_EQ(payload.edges()[0].type, "WORKS_AT");
  EXPECT_EQ(payload.edges()[1].id, "Alice:KNOWS:");
  EXPECT_EQ(payload.facts(), Texts{"Alice -[WORKS_AT]-> Acme"});
  // The warning quotes the dropped relationship by its edge id, which for an empty type reads
  // "Alice::Acme".
  EXPECT_TRUE(logs.contains("WARNING", "Dropping relationship Alice::Acme without a type from the extracted graph"));
}

TEST(ZelkMiscTextToGraphExtractor, ReleasesTheInvokerOnceWhenTheLoopCloses) {
  auto transformer = std::make_shared<ScriptedTransformer>();
  auto invoker = std::make_shared<ReleasingInvoker>();
  transformer->invoker = invoker;
  Extractor extractor(transformer);
  aio::EventLoop loop;
  // Two extractions share one loop and neither releases the invoker; only closing the loop runs
  // the hook, and it runs once.
  loop.run_until_complete(extractor.extract({Message::user("a")}, "u", "a"));
  loop.run_until_complete(extractor.extract({Message::user("b")}, "u", "a"));
  EXPECT_EQ(invoker->releases, 0);
  loop.close();
  EXPECT_EQ(invoker->releases, 1);
}

// ---- Contribution factory --------------------------------------------------------------------

TEST(GraphContributionFactory, MetadataPrecedenceAndSourceId) {
  // The payload's metadata holds a "shared" key and a stale "kg_facts" value, to show which side
  // wins.
  const ExtractedGraphPayload payload({.nodes = {zelk_core::Node{"Alice", "Person", Json{{"age", 41}}}},
                                       .facts = {"Alice -[WORKS_AT]-> Acme"},
                                       .metadata = Json{{"shared", "payload"}, {"kg_facts", "stale"}}});
  // The source id is trimmed, while the user id is kept with its spaces.
  const auto contribution = GraphContributionFactory::build(
      {.source_id = "  row-1 ", .user_id = " u1 ", .agent_id = std::nullopt, .payload = payload,
       .metadata = Json{{"shared", "caller"}, {"app_id", "app"}, {"kg_source_id", "forged"}}});
  EXPECT_EQ(contribution.source_id(), "row-1");
  EXPECT_EQ(contribution.user_id(), " u1 ");
  // The payload wins "shared" over the caller, the caller adds "app_id", "kg_source_id" always
  // comes from the trimmed source id and overrides the forged one, and "kg_facts" is rebuilt from
  // the facts.
  EXPECT_EQ(contribution.metadata(), Json::parse(R"({"shared": "payload", "app_id": "app", "kg_source_id": "row-1",
                                                     "kg_facts": ["Alice -[WORKS_AT]-> Acme"]})"));
  EXPECT_EQ(contribution.facts(), Texts{"Alice -[WORKS_AT]-> Acme"});
  EXPECT_EQ(contribution.nodes(), payload.nodes());
  // An empty or whitespace-only source id is refused with the same message.
  for (const std::string blank : {"", "  "}) {
    try {
      GraphContributionFactory::build({.source_id = blank, .payload = payload});
      ADD_FAILURE() << "no error";
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), "source_id must be a non-empty string");
    }
  }
  // An empty payload still yields the source id and an empty facts list.
  const auto empty = GraphContributionFactory::build({.source_id = "r", .payload = ExtractedGraphPayload()});
  EXPECT_EQ(empty.metadata(), Json::parse(R"({"kg_source_id": "r", "kg_facts": []})"));
}

}  // namespace
