// Query seeds and the hybrid search: the ranking of seeds, the score rules, the merge and cut,
// failures of either side, and a search that names no one.
#include "knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "knowledge/retrieval.hpp"

#include <gtest/gtest.h>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk_core::Chunk;
using zelk_memory::knowledge::contracts::BaseKnowledgeClient;
using zelk_memory::knowledge::contracts::BaseKnowledgeSeedResolver;
using zelk_memory::knowledge::contracts::BaseTextToGraphExtractor;
using zelk_memory::knowledge::contracts::ExtractOptions;
using zelk_memory::knowledge::contracts::ResolveOptions;
using zelk_memory::knowledge::contracts::TraverseOptions;
using zelk_memory::knowledge::extractors::TextToGraphKnowledgeSeedResolver;
using zelk_memory::knowledge::models::ExtractedGraphPayload;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeDeleteTarget;
using zelk_memory::knowledge::models::KnowledgeFact;
using zelk_memory::knowledge::models::KnowledgeSeed;
using zelk_memory::knowledge::retrieval::HybridMemoryRetriever;
namespace retrieval = zelk_memory::knowledge::retrieval;
using Texts = std::vector<std::string>;

// A fresh loop per task, closed before the result is returned.
template <class T>
T run_task(aio::Task<T> task) {
  aio::EventLoop loop;
  T result = loop.run_until_complete(std::move(task));
  loop.close();
  return result;
}

// ---- Seed resolver ---------------------------------------------------------------------------

class NodesExtractor : public BaseTextToGraphExtractor {
 public:
  struct Call {
    std::string text, user_id, agent_id;
    ExtractOptions options;
  };
  // Only the first message is read; an empty list makes at() throw.
  aio::Task<ExtractedGraphPayload> extract(std::vector<zelk_inference::Message> messages, std::string user_id,
                                           std::string agent_id, ExtractOptions options) override {
    calls.push_back({messages.at(0).text(), user_id, agent_id, options});
    // Always returns the scripted nodes, with no edges.
    co_return ExtractedGraphPayload({.nodes = nodes});
  }
  std::vector<zelk_core::Node> nodes;
  std::vector<Call> calls;
};

Texts texts_of(const std::vector<KnowledgeSeed>& seeds) {
  Texts texts;
  for (const auto& seed : seeds) texts.push_back(seed.seed_text());
  return texts;
}

// The four nodes cover a person's name, a value equal to its own type, an organization, and a copy
// of the name that differs only in case and a trailing period.
TEST(TextToGraphKnowledgeSeedResolver, RanksTheWorkedExample) {
  auto extractor = std::make_shared<NodesExtractor>();
  extractor->nodes = {{"Alice Smith", "Person", std::nullopt}, {"person", "Person", std::nullopt},
                      {"Acme", "Organization", std::nullopt}, {"alice smith.", "Person", std::nullopt}};
  TextToGraphKnowledgeSeedResolver resolver(extractor);
  // "person" and the lower-cased, dotted copy of the name are dropped, and the surrounding spaces
  // of the query are trimmed before extraction.
  const auto seeds = run_task(resolver.resolve("  Where does Alice Smith work? ", {}));
  EXPECT_EQ(texts_of(seeds), (Texts{"Alice Smith", "Acme"}));
  // Seed properties carry the name and the "memory" namespace; with no owner given, nothing else
  // is added and no score is set.
  EXPECT_EQ(seeds[0].node_properties(), Json::parse(R"({"name": "Alice Smith", "graph_namespace": "memory"})"));
  EXPECT_EQ(seeds[0].source(), "text_to_graph");
  EXPECT_FALSE(seeds[0].score());
  ASSERT_EQ(extractor->calls.size(), 1u);
  EXPECT_EQ(extractor->calls[0].text, "Where does Alice Smith work?");
  // Without an owner, fixed placeholder user and agent ids are passed, and the source id is
  // "kg-query:" with a suffix built from the query.
  EXPECT_EQ(extractor->calls[0].user_id, "__knowledge_seed_resolver_user__");
  EXPECT_EQ(extractor->calls[0].agent_id, "__knowledge_seed_resolver_agent__");
  EXPECT_EQ(extractor->calls[0].options.source_id, "kg-query:5854856cd14e");
  // The name found in the query scores 25 and Acme scores 5, which puts Alice Smith first.
  EXPECT_EQ(TextToGraphKnowledgeSeedResolver::_score_seed("Where does Alice Smith work?", "Alice Smith", "Person"), 25.0);
  EXPECT_EQ(TextToGraphKnowledgeSeedResolver::_score_seed("Where does Alice Smith work?", "Acme", "Organization"), 5.0);
}

TEST(TextToGraphKnowledgeSeedResolver, TopKIdsAppAndGenericValues) {
  auto extractor = std::make_shared<NodesExtractor>();
  extractor->nodes = {{"Bob", "Person", std::nullopt},     {"MEMORY", "Thing", std::nullopt},
                      {"--- ", "X", std::nullopt},          {"Carol", "carol", std::nullopt},
                      {"- \"Dan\"", "Person", std::nullopt}, {"Acme Corp", "Org", std::nullopt},
                      {"Eve", "Person", std::nullopt},       {"Frank", "Person", std::nullopt}};
  // With a default of 2 seeds and " FRANK! " as a generic value, Frank is dropped from every
  // result even though its spelling differs in case, spacing and punctuation.
  TextToGraphKnowledgeSeedResolver resolver(extractor, {.default_top_k = 2, .generic_seed_values = Texts{"  FRANK! "}});
  // A blank query returns no seeds without calling the extractor.
  EXPECT_TRUE(run_task(resolver.resolve("   ", {})).empty());
  EXPECT_TRUE(extractor->calls.empty());
  // top_k 0 falls back to the default of 2, and Bob, named in the query, comes first.
  EXPECT_EQ(texts_of(run_task(resolver.resolve("bob", {.top_k = 0}))), (Texts{"Bob", "Acme Corp"}));
  // A negative top_k yields a single seed here.
  EXPECT_EQ(texts_of(run_task(resolver.resolve("q", {.top_k = -4}))), (Texts{"Acme Corp"}));
  // Even with top_k 10 only four seeds remain: MEMORY, the dash-only value, Carol (whose text
  // equals its type) and the generic Frank are dropped, and the list marker is stripped from the
  // Dan entry.
  const auto seeds = run_task(resolver.resolve("q", {.user_id = " u1 ", .metadata = Json{{"app_id", " app "}}, .top_k = 10}));
  EXPECT_EQ(texts_of(seeds), (Texts{"Acme Corp", "\"Dan", "Bob", "Eve"}));
  // The user id is added as "kg_user_id" with its spaces kept, while the app id from the metadata
  // is trimmed.
  EXPECT_EQ(seeds[0].node_properties(),
            Json::parse(R"({"name": "Acme Corp", "graph_namespace": "memory", "kg_user_id": " u1 ", "app_id": "app"})"));
  EXPECT_EQ(extractor->calls.back().user_id, " u1 ");
  // A null extractor and a default_top_k of 0 are refused at construction.
  EXPECT_THROW(TextToGraphKnowledgeSeedResolver(nullptr), zelk::ValueError);
  EXPECT_THROW(TextToGraphKnowledgeSeedResolver(extractor, {.default_top_k = 0}), zelk::ValueError);
}

// ---- Score rules -----------------------------------------------------------------------------

Chunk memory(std::string id, std::optional<double> score, Json important = nullptr) {
  // The content is "memory" and the id, and "is_important" is set only when a non-null mark is
  // given.
  Chunk chunk{.id = std::move(id), .content = "memory", .metadata = Json::object(), .score = score};
  chunk.content += " " + chunk.id;
  if (!important.is_null()) chunk.metadata["is_important"] = important;
  return chunk;
}

KnowledgeFact fact(std::string id, std::optional<double> score = std::nullopt) {
  return KnowledgeFact({.fact_id = id, .text = "fact " + id, .score = score});
}

TEST(HybridScoreRules, BoostsMarksAndIds) {
  using R = HybridMemoryRetriever;
  EXPECT_EQ(R::_boost_memory_chunks({memory("m", 0.9, true)}, true)[0].score, 1.15);
  EXPECT_EQ(R::_boost_memory_chunks({memory("m", 0.9, true)}, false)[0].score, 0.9);
  EXPECT_EQ(R::_boost_memory_chunks({memory("m", std::nullopt, true)}, true)[0].score, 0.25);
  EXPECT_EQ(R::_boost_memory_chunks({memory("m", std::nullopt, true)}, false)[0].score, 0.0);
  // Only the boolean true and the string "true", in any case and with surrounding spaces, mark a
  // memory as important.
  for (const auto& [mark, important] : std::vector<std::pair<Json, bool>>{
           {"True", true}, {" true ", true}, {"false", false}, {"yes", false}, {"1", false}, {1, false}, {nullptr, false}}) {
    EXPECT_EQ(retrieval::_is_important_chunk(memory("m", 0.5, mark)), important) << mark.dump();
  }
  EXPECT_EQ(R::_boost_knowledge_chunks("How is Alice connected to Acme?", {fact("f")})[0].score, 0.15);
  EXPECT_EQ(R::_boost_knowledge_chunks("Where does Alice work?", {fact("f")})[0].score, 0.0);
  EXPECT_EQ(R::_boost_knowledge_chunks("why?", {fact("f", 0.7)})[0].score, 0.85);
  EXPECT_TRUE(retrieval::_is_relational_query("Show my notes"));
  EXPECT_FALSE(retrieval::_is_relational_query(""));

  // Partitioning keeps input order within each side: B, D regular and A, C important.
  const auto [regular, important] =
      R::_partition_memory_chunks({memory("A", 0.1, true), memory("B", 0.1), memory("C", 0.1, "true"), memory("D", 0.1)});
  EXPECT_EQ(regular[0].id + regular[1].id, "BD");
  EXPECT_EQ(important[0].id + important[1].id, "AC");

  const std::vector<Chunk> final_chunks = {memory("M1", 1), memory("F1", 1), memory("M2", 1), memory("M1", 1), memory("", 1)};
  // The ids are those final chunks that are also memory chunks, in final order, with duplicates
  // and empty ids left out; the chunks come back unchanged.
  const auto [chunks, ids] =
      retrieval::_with_returned_memory_ids(final_chunks, {memory("M1", 1), memory("M2", 1), memory("M3", 1), memory("", 1)});
  EXPECT_EQ(ids, (Texts{"M1", "M2"}));
  EXPECT_EQ(chunks, final_chunks);
}

// ---- Hybrid search ---------------------------------------------------------------------------

class ListMemoryClient : public zelk_memory::clients::BaseMemoryClient {
 public:
  aio::Task<std::vector<Chunk>> add(std::string, std::string, zelk_memory::clients::AddOptions) override { co_return std::vector<Chunk>{}; }
  // The options are recorded before any failure, so a failed search still shows up in searches.
  aio::Task<std::vector<Chunk>> search(std::string, zelk_memory::clients::SearchOptions options) override {
    searches.push_back(options);
    if (fail) throw zelk::RuntimeError("memory down");
    co_return chunks;
  }
  aio::Task<std::vector<Chunk>> list_memories(zelk_memory::clients::ListMemoriesOptions) override { co_return std::vector<Chunk>{}; }
  aio::Task<std::vector<Chunk>> delete_(zelk_memory::clients::DeleteOptions) override { co_return std::vector<Chunk>{}; }
  aio::Task<std::vector<Chunk>> delete_by_user_query(std::string, zelk_memory::clients::DeleteByUserQueryOptions) override {
    co_return std::vector<Chunk>{};
  }
  aio::Task<std::optional<Chunk>> update(std::string, zelk_memory::clients::UpdateOptions) override { co_return std::nullopt; }

  std::vector<Chunk> chunks;
  bool fail = false;
  std::vector<zelk_memory::clients::SearchOptions> searches;
};

class ListResolver : public BaseKnowledgeSeedResolver {
 public:
  aio::Task<std::vector<KnowledgeSeed>> resolve(std::string, ResolveOptions options) override {
    calls.push_back(options);
    co_return seeds;
  }
  // By default the resolver returns a single Alice seed, so the graph is traversed.
  std::vector<KnowledgeSeed> seeds = {KnowledgeSeed({.node_properties = Json{{"name", "Alice"}}, .seed_text = "Alice"})};
  std::vector<ResolveOptions> calls;
};

class ListKnowledgeClient : public BaseKnowledgeClient {
 public:
  aio::Task<void> upsert_contribution(GraphContribution) override { co_return; }
  aio::Task<void> replace_contribution(GraphContribution) override { co_return; }
  aio::Task<void> delete_contribution(KnowledgeDeleteTarget) override { co_return; }
  // The options are recorded before the failure, so a failed traversal still counts as a call.
  aio::Task<std::vector<KnowledgeFact>> traverse(std::vector<KnowledgeSeed>, TraverseOptions options) override {
    calls.push_back(options);
    if (fail) throw zelk::RuntimeError("graph down");
    co_return facts;
  }
  std::vector<KnowledgeFact> facts;
  bool fail = false;
  std::vector<TraverseOptions> calls;
};

struct Hybrid {
  std::shared_ptr<ListMemoryClient> memories = std::make_shared<ListMemoryClient>();
  std::shared_ptr<ListResolver> resolver = std::make_shared<ListResolver>();
  std::shared_ptr<ListKnowledgeClient> graph = std::make_shared<ListKnowledgeClient>();
  // The three fakes are wired into one retriever, and every search runs on its own loop.
  HybridMemoryRetriever retriever{{.memory_client = memories, .knowledge_client = graph, .seed_resolver = resolver}};

  std::pair<std::vector<Chunk>, Texts> search(std::string query, zelk_memory::clients::SearchOptions options) {
    return run_task(retriever.search_with_memory_ids(std::move(query), std::move(options)));
  }
};

Texts ids_of(const std::vector<Chunk>& chunks) {
  Texts ids;
  for (const auto& chunk : chunks) ids.push_back(chunk.id);
  return ids;
}

TEST(HybridMemoryRetriever, MergesCutsAndKeepsImportantMemories) {
  Hybrid hybrid;
  hybrid.memories->chunks = {memory("r1", 0.9), memory("r2", 0.5), memory("r3", 0.2),
                             memory("i1", 0.1, true), memory("i2", 0.3, true), memory("i3", 0.0, true),
                             memory("i4", 0.6, true), memory("i5", 0.05, true)};
  hybrid.graph->facts = {fact("f1", 0.5), fact("f2", 0.95)};
  // This query gets no relational boost. The best 3 of regular memories and facts are f2 0.95, r1
  // 0.9 and r2 0.5, where r2 beats f1 at the same 0.5; every important memory follows with 0.25
  // added: i4 0.85, i2 0.55, i1 0.35, i5 0.30, i3 0.25. Merged by score, r2 falls between i2 and
  // i1.
  auto [chunks, ids] = hybrid.search("Where does Alice work?", {.user_id = "u1", .top_k = 3, .include_important = true});
  // The 3 best of regular memories and facts, then every important memory, by boosted score;
  // a memory stands before a fact of equal score.
  EXPECT_EQ(chunks.size(), 8u);
  EXPECT_EQ(ids_of(chunks), (Texts{"f2", "r1", "i4", "i2", "r2", "i1", "i5", "i3"}));
  // The ids are the memories among the results, so f2 is left out.
  EXPECT_EQ(ids, (Texts{"r1", "i4", "i2", "r2", "i1", "i5", "i3"}));
  // The same top_k goes to the resolver, the traversal and the memory search.
  EXPECT_EQ(hybrid.resolver->calls.at(0).top_k, 3);
  EXPECT_EQ(hybrid.graph->calls.at(0).top_k, 3);
  EXPECT_EQ(hybrid.memories->searches.at(0).top_k, 3);

  // Without important memories: a plain cut; top_k none: no cut, the graph still asked for 10.
  std::tie(chunks, ids) = hybrid.search("q", {.user_id = "u1", .top_k = 2});
  EXPECT_EQ(ids_of(chunks), (Texts{"f2", "r1"}));
  std::tie(chunks, ids) = hybrid.search("q", {.user_id = "u1", .top_k = std::nullopt});
  // With no cut, all 8 memories and 2 facts come back, and the traversal is asked for 10.
  EXPECT_EQ(chunks.size(), 10u);
  EXPECT_EQ(hybrid.graph->calls.back().top_k, 10);
  std::tie(chunks, ids) = hybrid.search("q", {.user_id = "u1", .top_k = 0});
  // top_k 0 cuts every result, yet the graph is still traversed with 10.
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(hybrid.graph->calls.back().top_k, 10);
}

TEST(HybridMemoryRetriever, ASideThatFailsAddsNothing) {
  Hybrid hybrid;
  hybrid.memories->chunks = {memory("m1", 0.4)};
  hybrid.graph->facts = {fact("f1", 0.4)};
  hybrid.graph->fail = true;
  zelk::testing::LogCapture logs;
  // A failed traversal adds no facts, logs one warning naming the owner, and the memories still
  // come back.
  auto [chunks, ids] = hybrid.search("q", {.user_id = "u1", .agent_id = "a1"});
  EXPECT_EQ(ids_of(chunks), Texts{"m1"});
  EXPECT_EQ(logs.messages("WARNING"), Texts{"Knowledge retrieval failed for user_id=u1 agent_id=a1: graph down"});

  logs.clear();
  hybrid.graph->fail = false;
  hybrid.memories->fail = true;
  // A failed memory search leaves only the fact; with no memories among the results the id list is
  // empty, and the missing agent prints as None.
  std::tie(chunks, ids) = hybrid.search("q", {.user_id = "u1"});
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(logs.messages("WARNING"), Texts{"Memory retrieval failed for user_id=u1 agent_id=None: memory down"});

  // No seeds: no traversal, no warning.
  logs.clear();
  hybrid.memories->fail = false;
  // With no seeds, the graph is not traversed and nothing is logged.
  hybrid.resolver->seeds.clear();
  const auto traversals = hybrid.graph->calls.size();
  std::tie(chunks, ids) = hybrid.search("q", {.user_id = "u1"});
  EXPECT_EQ(ids_of(chunks), Texts{"m1"});
  EXPECT_EQ(hybrid.graph->calls.size(), traversals);
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

TEST(HybridMemoryRetriever, ASearchThatNamesNoOneGetsNoFacts) {
  Hybrid hybrid;
  hybrid.memories->chunks = {memory("m1", 0.4)};
  hybrid.graph->facts = {fact("someone else's", 0.9)};
  // Neither an absent owner nor a blank user and agent counts as an owner, so the resolver and the
  // graph are never asked and only the memory comes back.
  for (const auto& [user, agent] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {std::nullopt, std::nullopt}, {"", " "}}) {
    auto [chunks, ids] = hybrid.search("Where does Alice work?", {.user_id = user, .agent_id = agent});
    EXPECT_EQ(ids_of(chunks), Texts{"m1"});
  }
  EXPECT_TRUE(hybrid.resolver->calls.empty());
  EXPECT_TRUE(hybrid.graph->calls.empty());
  // An agent alone is an owner.
  auto [chunks, ids] = hybrid.search("q", {.agent_id = "a1"});
  // With only an agent given, the fact joins the memory.
  EXPECT_EQ(chunks.size(), 2u);
}

}  // namespace
