// The knowledge orchestrator against recording fakes: the row rules, which rows are ingested
// under which identity and source ids, search routes, deletes with their snapshots and
// clean-up, and the synchronisation of maintenance mutations.
#include "knowledge/orchestration.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/errors.hpp>
#include "knowledge/stores.hpp"
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/job.hpp"
#include <zelk_testing/fake_graph_store.hpp>
#include <zelk_testing/fake_memory_client.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/maintenance_fakes.hpp>

namespace aio = zelk::aio;
namespace clients = zelk_memory::clients;
using zelk::Json;
using zelk_core::Chunk;
using zelk_memory::enums::MemoryScope;
using zelk_memory::knowledge::models::ExtractedGraphPayload;
using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeDeleteTarget;
using zelk_memory::knowledge::models::KnowledgeFact;
using zelk_memory::knowledge::models::KnowledgeSeed;
using namespace zelk_memory::knowledge::orchestration;

namespace {

using Texts = std::vector<std::string>;
using O = MemoryKnowledgeOrchestrator;

// Builds a row with the given id. The default content has non-blank text, so the row counts as
// ingestable unless a test passes empty or whitespace-only content; metadata defaults to an empty
// object.
Chunk memory_row(std::string id, std::string content = "Bob lives in Paris", Json metadata = Json::object()) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata)};
}

// Keeps the rows' order, duplicates and empty ids, so a test can compare exact sequences such as
// A, B, A and an empty id.
Texts ids_of(const std::vector<Chunk>& rows) {
  Texts ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

// Recording fake of the memory client. Each method appends its name to `calls` and keeps its
// options, so tests can check which backend calls an orchestrator operation made, in what order,
// and with which arguments.
class Client : public clients::BaseMemoryClient {
 public:
  // Method names in call order, across every orchestrator built on this client in one test.
  Texts calls;
  // Only the latest add and update options are kept; each new call overwrites them.
  std::optional<clients::AddOptions> last_add;
  std::optional<clients::UpdateOptions> last_update;
  std::vector<clients::SearchOptions> searches;
  std::vector<clients::ListMemoriesOptions> lists;
  std::vector<clients::DeleteOptions> deletes;
  std::vector<clients::DeleteByUserQueryOptions> deletes_by_query;

  // Canned answers, returned unchanged by every add and search call until a test changes them.
  std::vector<Chunk> add_answer, search_answer;
  // Resetting this makes update answer "not found".
  std::optional<Chunk> update_answer;
  // Pages of the listing, page 1 first; past the end an empty page. With `same_page` every
  // page is page 1 (a backend that ignores the page number).
  std::vector<std::vector<Chunk>> pages;
  bool same_page = false;
  // Deletes answer the asked rows, except these.
  std::set<std::string> not_deleted;

  // The two leading strings are ignored. Only the options are recorded, and the answer is
  // `add_answer` whatever was asked.
  aio::Task<std::vector<Chunk>> add(std::string, std::string, clients::AddOptions options) override {
    calls.push_back("add");
    last_add = std::move(options);
    co_return add_answer;
  }
  aio::Task<std::vector<Chunk>> search(std::string, clients::SearchOptions options) override {
    calls.push_back("search");
    searches.push_back(std::move(options));
    co_return search_answer;
  }
  aio::Task<std::vector<Chunk>> list_memories(clients::ListMemoriesOptions options) override {
    calls.push_back("list_memories");
    lists.push_back(options);
    // The count covers every listing this client has served in the test, not only those of one
    // delete. A sixth listing request therefore gets an empty page even if `pages` holds more.
    if (lists.size() > 5) co_return std::vector<Chunk>{};  // a listing that never ends fails, not hangs
    // Pages are numbered from 1, so page 2 reads `pages[1]`. With `same_page` every request reads
    // `pages[0]`.
    const auto index = same_page ? 0 : static_cast<std::size_t>(options.page - 1);
    co_return index < pages.size() ? pages[index] : std::vector<Chunk>{};
  }
  // Each requested id, duplicates and empty ids included, comes back as a row with content "gone"
  // unless it is in `not_deleted`. With no `memory_ids` the answer is empty.
  aio::Task<std::vector<Chunk>> delete_(clients::DeleteOptions options) override {
    calls.push_back("delete");
    deletes.push_back(options);
    std::vector<Chunk> deleted;
    for (const auto& id : options.memory_ids.value_or(Texts{})) {
      if (!not_deleted.contains(id)) deleted.push_back(memory_row(id, "gone"));
    }
    co_return deleted;
  }
  // Whatever the query, this answers a single row "q1". Tests use that row to tell this call apart
  // from delete_.
  aio::Task<std::vector<Chunk>> delete_by_user_query(std::string, clients::DeleteByUserQueryOptions options) override {
    calls.push_back("delete_by_user_query");
    deletes_by_query.push_back(std::move(options));
    co_return std::vector<Chunk>{memory_row("q1")};
  }
  // Records the options and answers `update_answer`, which may be empty.
  aio::Task<std::optional<Chunk>> update(std::string, clients::UpdateOptions options) override {
    calls.push_back("update");
    last_update = std::move(options);
    co_return update_answer;
  }
};

// One record per extract call: the text of the first message, the identity, the metadata (null
// Json when none was given) and the source id.
struct ExtractCall {
  std::string content, user_id, agent_id;
  Json metadata;
  std::optional<std::string> source_id;
};

// Records its calls; fails for the contents in `fail`; counts extractions in flight. With
// `nodes_from_names` every capitalised word is a node, each linked to the next.
class Extractor : public zelk_memory::knowledge::contracts::BaseTextToGraphExtractor {
 public:
  // `calls` grows before the suspension point, so even a failing extraction is recorded.
  std::vector<ExtractCall> calls;
  std::set<std::string> fail;
  bool nodes_from_names = false;
  // `in_flight` counts extractions that have started and not yet resumed; `most_in_flight` is its
  // peak.
  int in_flight = 0, most_in_flight = 0;

  aio::Task<ExtractedGraphPayload> extract(std::vector<zelk_inference::Message> messages, std::string user_id,
                                           std::string agent_id,
                                           zelk_memory::knowledge::contracts::ExtractOptions options) override {
    // Reads the first content of the first message as a string. `at` throws on an empty message
    // list, and `std::get` throws if that content is not a string.
    const std::string content = std::get<std::string>(messages.at(0).contents.at(0));
    calls.push_back({content, user_id, agent_id, options.metadata.value_or(Json()), options.source_id});
    // The counter rises before the `sleep(0)` yield. Two extractions started in the same loop turn
    // both count before either resumes, which gives a peak of 2.
    most_in_flight = std::max(most_in_flight, ++in_flight);
    co_await aio::sleep(0);
    --in_flight;
    // The failure is thrown after the yield, so a failing extraction still counts toward
    // concurrency.
    if (fail.contains(content)) throw zelk::RuntimeError("model down");
    std::vector<zelk_core::Node> nodes;
    std::vector<zelk_core::Edge> edges;
    std::size_t start = 0;
    // Splits on single spaces. Each word starting with an uppercase letter becomes a node whose id
    // is the word, linked by a NEXT edge from the previous such word. "Bob lives in Paris" gives
    // nodes Bob and Paris and one edge Bob→Paris.
    while (nodes_from_names && start < content.size()) {
      // `find` returns npos on the last word; clamping to `size()` makes that word end at the end
      // of the string. `start` then becomes `size()+1` and the loop stops.
      const auto end = std::min(content.find(' ', start), content.size());
      const auto word = content.substr(start, end - start);
      start = end + 1;
      // Consecutive spaces produce empty words, which are skipped here. A repeated capitalised
      // word yields a second node with the same id.
      if (word.empty() || !std::isupper(static_cast<unsigned char>(word[0]))) continue;
      if (!nodes.empty()) {
        edges.push_back({.id = "", .type = "NEXT", .source_id = nodes.back().id, .target_id = word, .metadata = std::nullopt});
      }
      nodes.push_back({.id = word, .type = "Entity", .metadata = std::nullopt});
    }
    // The whole content is the single fact, even when no nodes were found.
    co_return ExtractedGraphPayload({.nodes = std::move(nodes), .edges = std::move(edges), .facts = {content}});
  }
};

// Records contributions and delete targets; each operation fails while its countdown for the
// source id is positive (then counts down), or always for sources in `always_fail`.
class Knowledge : public zelk_memory::knowledge::contracts::BaseKnowledgeClient {
 public:
  // Only operations whose `step` returned without throwing are appended here. `order` records
  // every attempt, failed ones included.
  std::vector<GraphContribution> upserts, replaces;
  std::vector<KnowledgeDeleteTarget> deletes;
  // Per-source countdown. With value 2, the first two attempts throw, the counter goes 2→1→0, and
  // the third attempt succeeds.
  std::map<std::string, int> failures_left;
  std::set<std::string> always_fail;
  int in_flight = 0, most_in_flight = 0;
  Texts order;  // "replace:<source>" / "delete:<source>" at start
  // `emplace` keeps the first value for a source, so retries of the same source don't overwrite
  // when it first started.
  std::map<std::string, int> finished_at_start;  // operations finished when a source's first started
  int finished = 0;

  // The contribution is recorded only after `step` succeeds.
  aio::Task<void> upsert_contribution(GraphContribution c) override {
    co_await step("upsert", c.source_id());
    upserts.push_back(std::move(c));
  }
  aio::Task<void> replace_contribution(GraphContribution c) override {
    co_await step("replace", c.source_id());
    replaces.push_back(std::move(c));
  }
  aio::Task<void> delete_contribution(KnowledgeDeleteTarget t) override {
    co_await step("delete", t.source_id());
    deletes.push_back(std::move(t));
  }
  // Traversal returns no facts; no test here reads graph answers through this client.
  aio::Task<std::vector<KnowledgeFact>> traverse(std::vector<KnowledgeSeed>,
                                                 zelk_memory::knowledge::contracts::TraverseOptions) override {
    co_return std::vector<KnowledgeFact>{};
  }

 private:
  // Records the start, then spans two loop turns before finishing. `finished` is incremented
  // before any throw, so failed attempts count as finished. A source in `always_fail` throws
  // without touching its countdown.
  aio::Task<void> step(const std::string& kind, const std::string& source) {
    order.push_back(kind + ":" + source);
    finished_at_start.emplace(source, finished);
    most_in_flight = std::max(most_in_flight, ++in_flight);
    co_await aio::sleep(0);
    co_await aio::sleep(0);
    --in_flight;
    ++finished;
    if (always_fail.contains(source)) throw zelk::RuntimeError("graph down");
    if (auto it = failures_left.find(source); it != failures_left.end() && it->second > 0) {
      --it->second;
      throw zelk::RuntimeError("graph down");
    }
  }
};

// Fixed hybrid retriever. `search` answers only the fact row, while `search_with_memory_ids`
// answers a memory row and a fact row with only "m1" as a memory id. That lets a test see which of
// the two the orchestrator called and that it passes the answers through.
class Hybrid : public HybridRetrieval {
 public:
  std::vector<clients::SearchOptions> calls;
  aio::Task<std::vector<Chunk>> search(std::string, clients::SearchOptions options) override {
    calls.push_back(options);
    co_return std::vector<Chunk>{memory_row("fact", "Bob -[LIVES_IN]-> Paris")};
  }
  aio::Task<SearchWithMemoryIds> search_with_memory_ids(std::string, clients::SearchOptions options) override {
    calls.push_back(options);
    co_return SearchWithMemoryIds{{memory_row("m1"), memory_row("fact")}, {"m1"}};
  }
};

// Resolves no seeds; it exists so the builders have a resolver to return.
class Seeds : public zelk_memory::knowledge::contracts::BaseKnowledgeSeedResolver {
 public:
  aio::Task<std::vector<KnowledgeSeed>> resolve(std::string, zelk_memory::knowledge::contracts::ResolveOptions) override {
    co_return std::vector<KnowledgeSeed>{};
  }
};

// Contribution builder given to the orchestrator. It copies every request field and also puts the
// payload facts into the metadata under "kg_facts", alongside the request's metadata keys.
GraphContribution contribution_of(ContributionRequest request) {
  Json metadata = request.metadata;
  metadata["kg_facts"] = request.payload.facts();
  return GraphContribution({.source_id = request.source_id,
                            .user_id = request.user_id,
                            .agent_id = request.agent_id,
                            .nodes = request.payload.nodes(),
                            .edges = request.payload.edges(),
                            .facts = request.payload.facts(),
                            .metadata = std::move(metadata)});
}

struct OrchestratorFixture : ::testing::Test {
  // Builds an orchestrator on the fixture's shared fakes; the flags decide whether the extractor
  // and knowledge client are handed over. The hybrid builder returns a null pointer, so search
  // takes the client route.
  std::shared_ptr<O> make(bool with_extractor = true, bool with_knowledge = true) {
    KnowledgeOrchestratorOptions options;
    if (with_extractor) options.text_to_graph_extractor = extractor;
    if (with_knowledge) options.knowledge_client = knowledge;
    options.builders.build_contribution = contribution_of;
    // The plain search route: no hybrid retriever.
    options.builders.build_hybrid_retriever = [](HybridRetrievalParts) { return std::shared_ptr<HybridRetrieval>(); };
    // Retry pauses are recorded, not waited. Each requested pause is stored and followed by a
    // single yield, so tests can count and compare retry delays.
    options.sleep = [this](double seconds) -> aio::Task<void> {
      pauses.push_back(seconds);
      co_await aio::sleep(0);
    };
    return std::make_shared<O>(client, std::move(options));
  }
  // Drives one task to completion on the fixture's event loop.
  template <class T>
  T run(aio::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }

  // Every orchestrator made in one test shares these fakes, so their recorded calls and counters
  // accumulate across orchestrators.
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::shared_ptr<Extractor> extractor = std::make_shared<Extractor>();
  std::shared_ptr<Knowledge> knowledge = std::make_shared<Knowledge>();
  std::vector<double> pauses;
  zelk::testing::LogCapture logs;
  aio::EventLoop loop;
};

// Source ids of the recorded contributions, in the order they were recorded.
Texts sources(const std::vector<GraphContribution>& contributions) {
  Texts out;
  for (const auto& c : contributions) out.push_back(c.source_id());
  return out;
}

// ---- construction and row rules ----

TEST(OrchestratorConstructionTest, OptionalPartsFollowTheArguments) {
  // Covers the construction rules the orchestrator follows. A seed resolver is built when an
  // extractor is given, or the given one is used. A hybrid retriever is built only when a
  // knowledge client and a seed resolver are both present.
  auto client = std::make_shared<Client>();
  auto extractor = std::make_shared<Extractor>();
  auto knowledge = std::make_shared<Knowledge>();
  auto given_seeds = std::make_shared<Seeds>();
  // Collects the parts each hybrid build received, so the test can check what was handed to the
  // builder.
  std::vector<HybridRetrievalParts> built;
  KnowledgeComponentBuilders builders{
      .build_contribution = contribution_of,
      .build_seed_resolver = [](auto) { return std::make_shared<Seeds>(); },
      .build_hybrid_retriever = [&](HybridRetrievalParts parts) {
        built.push_back(parts);
        return std::make_shared<Hybrid>();
      }};

  // With neither an extractor nor a knowledge client, neither builder produces a part.
  O bare(client, {.builders = builders});  // nothing to build from
  EXPECT_FALSE(bare.seed_resolver());
  EXPECT_FALSE(bare.hybrid_retriever());

  // An extractor alone is enough for a seed resolver but not for a hybrid retriever.
  O extracting(client, {.text_to_graph_extractor = extractor, .builders = builders});
  EXPECT_TRUE(extracting.seed_resolver());
  EXPECT_FALSE(extracting.hybrid_retriever());

  O full(client, {.text_to_graph_extractor = extractor, .knowledge_client = knowledge, .builders = builders});
  EXPECT_TRUE(full.seed_resolver());
  EXPECT_TRUE(full.hybrid_retriever());

  // A given resolver is kept as is and passed on to the hybrid builder together with the memory
  // client, even without an extractor.
  O seeded(client, {.knowledge_client = knowledge, .seed_resolver = given_seeds, .builders = builders});
  EXPECT_EQ(seeded.seed_resolver(), given_seeds);
  ASSERT_TRUE(seeded.hybrid_retriever());
  EXPECT_EQ(built.back().seed_resolver, given_seeds);
  EXPECT_EQ(built.back().memory_client, client);

  // A knowledge client without an extractor or a given resolver has no seed resolver, so no hybrid
  // retriever is built.
  O knowledge_only(client, {.knowledge_client = knowledge, .builders = builders});
  EXPECT_FALSE(knowledge_only.hybrid_retriever());

  // A null memory client is rejected with ValueError.
  EXPECT_THROW(O(nullptr), zelk::ValueError);
  // The default builders: the library's seed resolver and hybrid retriever.
  O defaults(client, {.text_to_graph_extractor = extractor, .knowledge_client = knowledge});
  EXPECT_TRUE(defaults.seed_resolver());
  EXPECT_TRUE(defaults.hybrid_retriever());
}

TEST(OrchestratorRowRulesTest, MetadataRules) {
  // The caller's own namespace "other" and a source id padded with spaces test stripping and
  // copying.
  const Json caller = {{"graph_namespace", "other"}, {"kg_source_id", " batch "}, {"topic", "tea"}};
  EXPECT_EQ(O::_strip_reserved_kg_metadata(std::nullopt), Json::object());
  // Only graph_namespace is removed; kg_source_id keeps its surrounding spaces.
  EXPECT_EQ(O::_strip_reserved_kg_metadata(caller), (Json{{"kg_source_id", " batch "}, {"topic", "tea"}}));
  // The defaults are the stripped caller metadata plus graph_namespace "memory". A null argument
  // yields just that key.
  EXPECT_EQ(O::_build_knowledge_metadata_defaults(std::nullopt), (Json{{"graph_namespace", "memory"}}));
  EXPECT_EQ(O::_build_knowledge_metadata_defaults(caller),
            (Json{{"kg_source_id", " batch "}, {"topic", "tea"}, {"graph_namespace", "memory"}}));

  // A present source id is returned verbatim, without trimming.
  EXPECT_EQ(O::_resolve_source_id(caller), " batch ");
  // An absent metadata object, an empty one, or an empty kg_source_id each produce a new random
  // UUID on every call. The string has 36 characters with the version digit '4' at index 14, and
  // two calls never agree.
  for (const auto& metadata : {std::optional<Json>(), std::optional<Json>(Json::object()),
                               std::optional<Json>(Json{{"kg_source_id", ""}})}) {
    const auto a = O::_resolve_source_id(metadata).get<std::string>();
    const auto b = O::_resolve_source_id(metadata).get<std::string>();
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(a, b);
  }
  // Add metadata is the defaults with kg_source_id set to the resolved id. Here that is the
  // caller's own id, so the result matches the defaults.
  EXPECT_EQ(O::_build_add_metadata(caller, O::_resolve_source_id(caller)),
            (Json{{"kg_source_id", " batch "}, {"topic", "tea"}, {"graph_namespace", "memory"}}));

  // The row source id is the fixed prefix followed by the memory id exactly as stored, spaces
  // included.
  EXPECT_EQ(O::_build_memory_row_source_id(" m 1"), "kg-memory-row: m 1");
  // Per-row metadata replaces the caller's kg_source_id with the row source id and adds memory_id
  // and the "memory" namespace.
  EXPECT_EQ(O::_build_chunk_knowledge_metadata(Json{{"kg_source_id", "batch"}, {"topic", "tea"}}, memory_row("m1"),
                                               "kg-memory-row:m1"),
            (Json{{"kg_source_id", "kg-memory-row:m1"}, {"topic", "tea"}, {"graph_namespace", "memory"},
                  {"memory_id", "m1"}}));
  // The row becomes a single message whose content is the untrimmed row text.
  const auto messages = O::_build_chunk_messages(memory_row("m1", "  Bob  "));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<std::string>(messages[0].contents.at(0)), "  Bob  ");
  EXPECT_EQ(caller["graph_namespace"], "other");  // arguments are left alone
}

TEST(OrchestratorRowRulesTest, IngestableRowsAndMetadataTexts) {
  // A row is ingestable when its id is non-empty and its content has some non-whitespace
  // character. A single-space id passes, because ids are not trimmed.
  EXPECT_FALSE(O::_is_ingestable_memory_chunk(memory_row("", "text")));
  EXPECT_FALSE(O::_is_ingestable_memory_chunk(memory_row("m1", "")));
  EXPECT_FALSE(O::_is_ingestable_memory_chunk(memory_row("m1", " \t\n")));
  EXPECT_TRUE(O::_is_ingestable_memory_chunk(memory_row(" ", "text")));

  // Returns a trimmed string. It returns none for a blank string, a non-string value or a missing
  // key.
  const Json metadata = {{"a", "  x "}, {"b", "   "}, {"c", 3}};
  EXPECT_EQ(O::_metadata_string_or_none(metadata, "a"), "x");
  EXPECT_EQ(O::_metadata_string_or_none(metadata, "b"), std::nullopt);
  EXPECT_EQ(O::_metadata_string_or_none(metadata, "c"), std::nullopt);
  EXPECT_EQ(O::_metadata_string_or_none(metadata, "d"), std::nullopt);
}

// Identity rules, case by case. Two given values are taken as they are, even when empty. Otherwise
// a user-role partition maps source→user and target→agent, and an assistant-role partition maps
// target→user and source→agent. A partition overrides a given user when the agent is missing.
// Without a partition, a missing agent comes from a trimmed "agent_id" in the metadata, else stays
// none.
TEST(OrchestratorRowRulesTest, CanonicalIdentity) {
  using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
  const Json user_partition = {{"role", "user"}, {"source", "S"}, {"target", "T"}};
  const Json assistant_partition = {{"role", "assistant"}, {"source", "A"}, {"target", "U"}};
  struct Case {
    std::optional<std::string> user, agent;
    Json metadata;
    Ids expected;
  } cases[] = {
      {"", "", user_partition, {"", ""}},  // both given: taken as they are
      {"X", std::nullopt, {{"agent_id", "  a1 "}}, {"X", "a1"}},
      {std::nullopt, std::nullopt, user_partition, {"S", "T"}},
      {std::nullopt, std::nullopt, assistant_partition, {"U", "A"}},
      {"X", std::nullopt, user_partition, {"S", "T"}},  // the partition replaces both sides
      {"X", std::nullopt, Json::object(), {"X", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Streaming the metadata labels which case failed.
    EXPECT_EQ(O::_resolve_knowledge_identity(memory_row("m", "t", c.metadata), c.user, c.agent), c.expected) << c.metadata;
  }
}

// ---- add and update ----

TEST_F(OrchestratorFixture, AddIngestsEachUsableRowUnderItsOwnSourceId) {
  // Four rows come back, but only m1 and m4 are ingestable: one has no id and one has blank text.
  // Every row is still returned to the caller.
  auto orchestrator = make();
  client->add_answer = {memory_row("m1", "Bob lives in Paris", {{"topic", "stored"}, {"role", "user"}}),
                        memory_row("", "no id"), memory_row("m3", "   "), memory_row("m4", "Alice likes tea")};
  const auto rows = run(orchestrator->add(
      "u1", "a1",
      {.messages = {{zelk_inference::Message::user("hi")}},
       .metadata = Json{{"graph_namespace", "mine"}, {"kg_source_id", "batch-1"}, {"topic", "given"}}}));

  EXPECT_EQ(ids_of(rows), (Texts{"m1", "", "m3", "m4"}));
  // The client sees the caller's kg_source_id and topic, with the caller's namespace "mine"
  // replaced by "memory".
  EXPECT_EQ(*client->last_add->metadata,
            (Json{{"kg_source_id", "batch-1"}, {"topic", "given"}, {"graph_namespace", "memory"}}));
  ASSERT_EQ(extractor->calls.size(), 2u);
  EXPECT_EQ(extractor->most_in_flight, 2);  // the rows of one add are extracted concurrently
  const auto& first = extractor->calls[0];
  EXPECT_EQ(first.user_id, "u1");
  EXPECT_EQ(first.agent_id, "a1");
  EXPECT_EQ(first.source_id, "kg-memory-row:m1");
  // The row's metadata is merged under the caller's: the caller's topic "given" replaces the
  // stored "stored", and the row's role is kept. The identity is the given u1/a1, because both
  // were passed.
  EXPECT_EQ(first.metadata, (Json{{"topic", "given"}, {"role", "user"}, {"kg_source_id", "kg-memory-row:m1"},
                                  {"graph_namespace", "memory"}, {"memory_id", "m1"}}));
  EXPECT_EQ(sources(knowledge->upserts), (Texts{"kg-memory-row:m1", "kg-memory-row:m4"}));
  EXPECT_EQ(knowledge->upserts[0].user_id(), "u1");
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

// In none of the three cases does the graph get written: messages absent, messages empty, or no
// knowledge client. The memory client is still called with the namespace and a fresh 36-character
// source id.
TEST_F(OrchestratorFixture, AddWithoutMessagesOrKnowledgeGraphWritesNoGraph) {
  using Messages = std::optional<std::vector<zelk_inference::Message>>;
  client->add_answer = {memory_row("m1")};
  const std::pair<bool, Messages> cases[] = {
      {true, std::nullopt},
      {true, std::vector<zelk_inference::Message>{}},
      {false, std::vector<zelk_inference::Message>{zelk_inference::Message::user("x")}},
  };
  for (const auto& [with_knowledge, messages] : cases) {
    // A new orchestrator for each case; the shared extractor and knowledge fakes let the final
    // checks cover all three cases at once.
    EXPECT_EQ(ids_of(run(make(true, with_knowledge)->add("u1", "a1", {.messages = messages}))), (Texts{"m1"}));
    EXPECT_EQ((*client->last_add->metadata)["graph_namespace"], "memory");
    EXPECT_EQ((*client->last_add->metadata)["kg_source_id"].get<std::string>().size(), 36u);
  }
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_TRUE(knowledge->upserts.empty());
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

TEST_F(OrchestratorFixture, OneRowsFailedExtractionIsAWarningAndTheOthersGoOn) {
  auto orchestrator = make();
  // Both rows are still returned. Only the healthy row's contribution is upserted, and the failure
  // becomes exactly one warning naming the row's source id and the exception text.
  client->add_answer = {memory_row("m1", "broken"), memory_row("m2", "fine")};
  extractor->fail = {"broken"};
  const auto rows = run(orchestrator->add("u1", "a1", {.messages = {{zelk_inference::Message::user("x")}}}));
  EXPECT_EQ(ids_of(rows), (Texts{"m1", "m2"}));
  EXPECT_EQ(sources(knowledge->upserts), (Texts{"kg-memory-row:m2"}));
  EXPECT_EQ(logs.messages("WARNING"), (Texts{"Knowledge ingestion failed for source_id=kg-memory-row:m1: model down"}));
}

TEST_F(OrchestratorFixture, UpdateReplacesTheRowsContributionUnderItsIdentity) {
  auto orchestrator = make();
  // The stored row carries a user-role partition (source S, target T). That partition supplies the
  // replace identity, since update receives no ids.
  client->update_answer = memory_row("m1", "Bob lives in Rome", {{"role", "user"}, {"source", "S"}, {"target", "T"},
                                                          {"graph_namespace", "memory"}, {"k", "stored"}});
  const auto updated = run(orchestrator->update("m1", {.new_content = "Bob lives in Rome",
                                                       .metadata = Json{{"k", "patch"}, {"graph_namespace", "x"}}}));
  ASSERT_TRUE(updated);
  // The client receives the caller's patch with its namespace forced to "memory"; the stored
  // metadata is not sent.
  EXPECT_EQ(*client->last_update->metadata, (Json{{"k", "patch"}, {"graph_namespace", "memory"}}));
  ASSERT_EQ(knowledge->replaces.size(), 1u);
  EXPECT_EQ(knowledge->replaces[0].source_id(), "kg-memory-row:m1");
  EXPECT_EQ(knowledge->replaces[0].user_id(), "S");
  EXPECT_EQ(knowledge->replaces[0].agent_id(), "T");
  // The contribution's metadata takes the caller's "patch" over the stored value and adds the
  // row's memory_id.
  EXPECT_EQ(knowledge->replaces[0].metadata()["k"], "patch");
  EXPECT_EQ(knowledge->replaces[0].metadata()["memory_id"], "m1");

  // Without metadata the client still gets the namespace; nothing found touches no graph.
  client->update_answer.reset();
  // When update finds nothing, no extraction happens: the count stays at the single call from the
  // first update.
  EXPECT_FALSE(run(orchestrator->update("m2")));
  EXPECT_EQ(*client->last_update->metadata, (Json{{"graph_namespace", "memory"}}));
  EXPECT_EQ(extractor->calls.size(), 1u);
}

TEST_F(OrchestratorFixture, UpdateSkipsOrReportsTheReplace) {
  auto orchestrator = make();
  // The stored row has neither a partition nor ids, so the replace is skipped with a warning. The
  // row is still returned.
  client->update_answer = memory_row("m1", "text", {{"k", "v"}});
  EXPECT_TRUE(run(orchestrator->update("m1")));  // no identity anywhere
  EXPECT_TRUE(extractor->calls.empty());
  EXPECT_EQ(logs.messages("WARNING"),
            (Texts{"Knowledge replace skipped for memory_id=m1 because canonical identity could not be resolved"}));

  logs.clear();
  knowledge->always_fail = {"kg-memory-row:m1"};
  // A failing graph replace is a warning, and the updated row is still returned.
  EXPECT_TRUE(run(orchestrator->update("m1", {.user_id = "u1", .agent_id = "a1"})));
  EXPECT_EQ(logs.messages("WARNING"),
            (Texts{"Knowledge replace failed for memory_id=m1 source_id=kg-memory-row:m1: graph down"}));
  // The helper reports false when the graph fails. It reports true when there is no knowledge
  // client and so nothing to replace.
  EXPECT_FALSE(run(orchestrator->_replace_knowledge_for_memory_row(memory_row("m1"), "u1", "a1", std::nullopt)));
  EXPECT_TRUE(run(make(true, false)->_replace_knowledge_for_memory_row(memory_row("m1"), "u1", "a1", std::nullopt)));
}

// ---- search and listing ----

TEST_F(OrchestratorFixture, SearchRoutesInsideTheKnowledgeNamespace) {
  // The builder hands back this shared retriever, so the test can read the calls made through the
  // orchestrator.
  auto hybrid = std::make_shared<Hybrid>();
  KnowledgeOrchestratorOptions options{.text_to_graph_extractor = extractor, .knowledge_client = knowledge};
  options.builders = {.build_contribution = contribution_of,
                      .build_seed_resolver = [](auto) { return std::make_shared<Seeds>(); },
                      .build_hybrid_retriever = [&](auto) { return hybrid; }};
  auto hybrid_orchestrator = std::make_shared<O>(client, options);
  // The caller's namespace "x" must be replaced. Threshold, top_k, include_important and rerank
  // must reach the retriever unchanged.
  const clients::SearchOptions asked{.user_id = "u1",
                                     .metadata = Json{{"graph_namespace", "x"}, {"topic", "tea"}},
                                     .threshold = std::nullopt,
                                     .top_k = 3,
                                     .include_important = true,
                                     .rerank = true};
  const auto [rows, memory_ids] = run(hybrid_orchestrator->search_with_memory_ids("q", asked));
  EXPECT_EQ(ids_of(rows), (Texts{"m1", "fact"}));
  EXPECT_EQ(memory_ids, (Texts{"m1"}));
  // Plain `search` returns only what the hybrid `search` answered, not the memory rows.
  EXPECT_EQ(ids_of(run(hybrid_orchestrator->search("q", asked))), (Texts{"fact"}));
  ASSERT_EQ(hybrid->calls.size(), 2u);
  EXPECT_EQ(*hybrid->calls[0].metadata, (Json{{"topic", "tea"}, {"graph_namespace", "memory"}}));
  EXPECT_EQ(hybrid->calls[0].threshold, std::nullopt);
  EXPECT_EQ(hybrid->calls[0].top_k, 3);
  EXPECT_TRUE(hybrid->calls[0].include_important && hybrid->calls[0].rerank);
  // Once a hybrid retriever exists, the memory client's search is never used.
  EXPECT_TRUE(client->searches.empty());

  // The plain route: the client, rows unchanged, identifiers once each.
  auto plain = make();
  client->search_answer = {memory_row("A"), memory_row("B"), memory_row("A"), memory_row("")};
  const auto [plain_rows, plain_ids] = run(plain->search_with_memory_ids("q", {.user_id = "u1"}));
  EXPECT_EQ(ids_of(plain_rows), (Texts{"A", "B", "A", ""}));
  EXPECT_EQ(plain_ids, (Texts{"A", "B"}));
  EXPECT_EQ(*client->searches.back().metadata, (Json{{"graph_namespace", "memory"}}));
}

TEST_F(OrchestratorFixture, ListingGoesStraightToTheClient) {
  auto orchestrator = make();
  // The defaults reach the client as page 1, page size 100 and no metadata; listing adds no
  // namespace.
  run(orchestrator->list_memories());
  // A caller's namespace survives listing, unlike add, update and search.
  run(orchestrator->list_memories({.metadata = Json{{"graph_namespace", "x"}}, .page = 2}));
  ASSERT_EQ(client->lists.size(), 2u);
  EXPECT_EQ(client->lists[0].page, 1);
  EXPECT_EQ(client->lists[0].page_size, 100);
  EXPECT_FALSE(client->lists[0].metadata);
  EXPECT_EQ(*client->lists[1].metadata, (Json{{"graph_namespace", "x"}}));
}

// ---- delete ----

TEST_F(OrchestratorFixture, WithoutKnowledgeClientDeletesGoStraightThrough) {
  // Without a knowledge client, each delete is a single client call, with no listing or search
  // first, and its arguments such as top_k pass through.
  auto orchestrator = make(true, false);
  EXPECT_EQ(ids_of(run(orchestrator->delete_({.memory_ids = Texts{"m1"}, .user_id = "u1"}))), (Texts{"m1"}));
  EXPECT_EQ(ids_of(run(orchestrator->delete_by_user_query("tea", {.user_id = "u1", .top_k = 4}))), (Texts{"q1"}));
  EXPECT_EQ(client->calls, (Texts{"delete", "delete_by_user_query"}));
  EXPECT_EQ(client->deletes_by_query[0].top_k, 4);
}

TEST_F(OrchestratorFixture, DeleteByIdentifiersAloneCleansWithTheCallersMetadata) {
  auto orchestrator = make();
  // m2 is not reported deleted, so it must not be cleaned from the graph.
  client->not_deleted = {"m2"};
  const auto deleted = run(orchestrator->delete_({.memory_ids = Texts{"m1", "", "m2", "m1", "m3"},
                                                  .metadata = Json{{"app_id", "app"}}}));
  // Ids with no user or agent lead to no listing, only the delete.
  EXPECT_EQ(client->calls, (Texts{"delete"}));
  // The ids are deduplicated in first-seen order, with the empty id dropped, before being sent.
  EXPECT_EQ(*client->deletes[0].memory_ids, (Texts{"m1", "m2", "m3"}));
  EXPECT_EQ(ids_of(deleted), (Texts{"m1", "m3"}));
  ASSERT_EQ(knowledge->deletes.size(), 2u);  // m2 was not reported deleted
  EXPECT_EQ(knowledge->deletes[0].source_id(), "kg-memory-row:m1");
  // The target carries no user, since none was given, and its metadata is the caller's plus the
  // "memory" namespace.
  EXPECT_EQ(knowledge->deletes[0].user_id(), std::nullopt);
  EXPECT_EQ(knowledge->deletes[0].metadata(), (Json{{"app_id", "app"}, {"graph_namespace", "memory"}}));
}

TEST_F(OrchestratorFixture, DeleteWithoutSnapshotSendsTheCallersArguments) {
  auto orchestrator = make();
  // When every id is empty, the request passes through as given and nothing is cleaned.
  run(orchestrator->delete_({.memory_ids = Texts{"", ""}}));
  // A user-only delete lists first. The fake's first page is empty, so the delete goes out without
  // memory ids and nothing is cleaned.
  run(orchestrator->delete_({.user_id = "u1"}));  // empty first page
  ASSERT_EQ(client->deletes.size(), 2u);
  EXPECT_EQ(*client->deletes[0].memory_ids, (Texts{"", ""}));
  EXPECT_FALSE(client->deletes[1].memory_ids);
  EXPECT_TRUE(knowledge->deletes.empty());
}

TEST_F(OrchestratorFixture, DeleteOfAScopeListsBothScopesPageByPage) {
  auto orchestrator = make();
  std::vector<Chunk> page1, page2;
  // The first page is full at 100 rows, the listing page size, so a second page is requested.
  for (int i = 0; i < 100; ++i) page1.push_back(memory_row("m" + std::to_string(i), "t", {{"role", "assistant"}}));
  // The second page holds 51 rows, fewer than a full page, and one of them repeats m0. After it no
  // third page is requested, and the snapshot has 150 distinct ids.
  for (int i = 100; i < 150; ++i) page2.push_back(memory_row("m" + std::to_string(i)));
  page2.push_back(memory_row("m0"));  // seen on page 1 already
  client->pages = {page1, page2};
  const auto deleted = run(orchestrator->delete_({.user_id = "u1", .agent_id = "a1"}));

  ASSERT_EQ(client->lists.size(), 2u);
  EXPECT_EQ(client->lists[1].page, 2);
  EXPECT_EQ(client->lists[0].page_size, 100);
  // The client's own delete covers the user and assistant scopes; so does the snapshot.
  EXPECT_EQ(*client->lists[0].scopes, (clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT}));
  // The delete sends every id in the snapshot, together with the caller's user id.
  EXPECT_EQ(client->deletes[0].memory_ids->size(), 150u);
  EXPECT_EQ(client->deletes[0].user_id, "u1");
  EXPECT_EQ(deleted.size(), 150u);
  EXPECT_EQ(knowledge->deletes.size(), 150u);
  // Each cleaned target takes the caller's user id. The page-1 rows' assistant role has no source
  // or target to build a partition from.
  EXPECT_EQ(knowledge->deletes[0].user_id(), "u1");

  // Named scopes are listed as named.
  client->lists.clear();
  run(orchestrator->delete_({.user_id = "u1", .scopes = clients::ScopeSet{MemoryScope::USER}}));
  EXPECT_EQ(*client->lists[0].scopes, (clients::ScopeSet{MemoryScope::USER}));
}

TEST_F(OrchestratorFixture, NamedIdentifiersWithAScopeAreAllSentAndTheDeletedOnesCleaned) {
  auto orchestrator = make();
  // The listing holds m1, with its metadata, and m2. m2 was not named, so it is neither sent nor
  // cleaned.
  client->pages = {{memory_row("m1", "t", {{"k", "listed"}}), memory_row("m2")}};
  client->not_deleted = {"m9"};
  run(orchestrator->delete_({.memory_ids = Texts{"m1", "a7", "m9"}, .user_id = "u1"}));
  // m1 from the listing; a7 (an assistant-scope row) and m9 unlisted, left to the client.
  EXPECT_EQ(*client->deletes[0].memory_ids, (Texts{"m1", "a7", "m9"}));
  // m1 is cleaned with its listed metadata. a7 is absent from the listing but was deleted, so it
  // is cleaned too. m9 was not deleted, so it is skipped.
  ASSERT_EQ(knowledge->deletes.size(), 2u);
  EXPECT_EQ(knowledge->deletes[0].memory_id(), "m1");
  EXPECT_EQ(knowledge->deletes[0].metadata()["k"], "listed");
  EXPECT_EQ(knowledge->deletes[1].memory_id(), "a7");
}

TEST_F(OrchestratorFixture, ListingThatIgnoresThePageStopsWithAWarning) {
  auto orchestrator = make();
  std::vector<Chunk> page;
  for (int i = 0; i < 100; ++i) page.push_back(memory_row("m" + std::to_string(i)));
  // Every request gets the same full page. Page 2 therefore brings no new id, the listing stops
  // there, and only the 100 ids seen are sent.
  client->pages = {page};
  client->same_page = true;
  run(orchestrator->delete_({.user_id = "u1"}));
  EXPECT_EQ(client->lists.size(), 2u);
  EXPECT_EQ(client->deletes[0].memory_ids->size(), 100u);
  EXPECT_EQ(logs.messages("WARNING"),
            (Texts{"Memory listing for knowledge cleanup stopped at page=2: the page added no new memory"}));
}

TEST_F(OrchestratorFixture, DeleteByQueryDeletesWhatTheSearchFound) {
  auto orchestrator = make();
  // With no user or agent, nothing is called and the result is empty.
  EXPECT_TRUE(run(orchestrator->delete_by_user_query("tea")).empty());  // no identity: no call
  EXPECT_TRUE(client->calls.empty());
  // When the search finds nothing, the delete is never sent.
  EXPECT_TRUE(run(orchestrator->delete_by_user_query("tea", {.user_id = "u1"})).empty());  // nothing found
  EXPECT_EQ(client->calls, (Texts{"search"}));

  // The search answers m1 twice; the ids are deduplicated before the delete.
  client->search_answer = {memory_row("m1"), memory_row("m2"), memory_row("m1")};
  const auto deleted =
      run(orchestrator->delete_by_user_query("tea", {.user_id = "u1", .metadata = Json{{"k", "v"}}, .top_k = 5}));
  EXPECT_EQ(ids_of(deleted), (Texts{"m1", "m2"}));
  const auto& search = client->searches.back();
  // The search covers both scopes and passes top_k through.
  EXPECT_EQ(*search.scopes, (clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT}));
  EXPECT_EQ(search.top_k, 5);
  EXPECT_EQ(*client->deletes[0].memory_ids, (Texts{"m1", "m2"}));
  // The delete gets the caller's metadata as is, without the "memory" namespace.
  EXPECT_EQ(*client->deletes[0].metadata, (Json{{"k", "v"}}));
  // The deleted rows come from delete_, not the client's delete_by_user_query, so both found rows
  // are cleaned.
  EXPECT_EQ(knowledge->deletes.size(), 2u);
}

TEST_F(OrchestratorFixture, FailedContributionDeleteIsAWarningAndTheRestAreCleaned) {
  auto orchestrator = make();
  // Cleaning m1 fails every time. The delete result still lists both rows, and only m2's target is
  // recorded.
  knowledge->always_fail = {"kg-memory-row:m1"};
  const auto deleted = run(orchestrator->delete_({.memory_ids = Texts{"m1", "m2"}}));
  EXPECT_EQ(ids_of(deleted), (Texts{"m1", "m2"}));
  ASSERT_EQ(knowledge->deletes.size(), 1u);
  EXPECT_EQ(knowledge->deletes[0].memory_id(), "m2");
  EXPECT_EQ(logs.messages("WARNING"),
            (Texts{"Knowledge delete failed for memory_id=m1 source_id=kg-memory-row:m1: graph down"}));
  // The helper reports false for the failing target and true for a working one. Without a
  // knowledge client it reports true, as there is nothing to clean.
  EXPECT_FALSE(run(orchestrator->_delete_knowledge_target(O::_build_knowledge_delete_target({"m1"}))));
  EXPECT_TRUE(run(orchestrator->_delete_knowledge_target(O::_build_knowledge_delete_target({"m2"}))));
  EXPECT_TRUE(run(make(true, false)->_delete_knowledge_target(O::_build_knowledge_delete_target({"m1"}))));
}

// ---- maintenance synchronisation ----

TEST_F(OrchestratorFixture, MaintenanceRowsAreDedupedAndRunFourAtATime) {
  auto orchestrator = make();
  std::vector<Chunk> updated;
  // The user_id and agent_id keys in the row metadata give each row the identity U/A.
  for (int i = 1; i <= 9; ++i) updated.push_back(memory_row("u" + std::to_string(i), "t", {{"user_id", "U"}, {"agent_id", "A"}}));
  // A row with an empty id and a second copy of u1 show that rows are deduplicated and that the
  // empty id is dropped.
  updated.push_back(memory_row(""));
  updated.push_back(memory_row("u1", "second copy", {{"user_id", "U"}, {"agent_id", "A"}}));
  const auto result = run(orchestrator->synchronize_maintenance_mutations(updated, {}));

  EXPECT_EQ(ids_of(result.synchronized_updated_memories()),
            (Texts{"u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}));
  EXPECT_EQ(result.synchronized_updated_memories()[0].content, "t");  // the first row wins
  EXPECT_EQ(knowledge->replaces.size(), 9u);
  // Nine distinct rows run in batches of 4, 4 and 1. At most four replaces are in flight, and a
  // new batch starts only after all operations of the previous batch have finished.
  EXPECT_EQ(knowledge->most_in_flight, 4);
  // The fifth row starts only when the whole first batch has finished.
  EXPECT_EQ(knowledge->finished_at_start["kg-memory-row:u4"], 0);
  EXPECT_EQ(knowledge->finished_at_start["kg-memory-row:u5"], 4);
  EXPECT_EQ(knowledge->finished_at_start["kg-memory-row:u9"], 8);
  EXPECT_TRUE(result.failed_updated_memories().empty());
  EXPECT_TRUE(logs.messages("WARNING").empty());

  // Empty inputs give a default-constructed result.
  const auto empty = run(orchestrator->synchronize_maintenance_mutations({}, {}));
  EXPECT_EQ(empty, zelk_memory::memory_maintenance::MemoryMaintenanceMutationResult());
}

TEST_F(OrchestratorFixture, MaintenanceRowsAreRetriedThenReported) {
  auto orchestrator = make();
  const Json owner = {{"user_id", "U"}, {"agent_id", "A"}};
  // b fails on its first two replaces and succeeds on the third. x fails every time and is
  // reported after three attempts.
  knowledge->failures_left = {{"kg-memory-row:b", 2}};  // fails twice, then succeeds
  knowledge->always_fail = {"kg-memory-row:x"};
  const auto result = run(orchestrator->synchronize_maintenance_mutations(
      {memory_row("a", "t", owner), memory_row("b", "t", owner)},
      {memory_row("w"), memory_row("x", "first", {{"app_id", "one"}}), memory_row("y"), memory_row("x", "last", {{"app_id", "two"}}), memory_row("z")}));

  // b still counts as synchronised because its third attempt succeeded.
  EXPECT_EQ(ids_of(result.synchronized_updated_memories()), (Texts{"a", "b"}));
  EXPECT_EQ(ids_of(result.synchronized_deleted_memories()), (Texts{"w", "y", "z"}));
  ASSERT_EQ(result.failed_deleted_memories().size(), 1u);
  // The failure report for x holds its last row, while the target sent to the graph was built from
  // its first.
  EXPECT_EQ(result.failed_deleted_memories()[0].content, "last");  // the last row of an id is reported
  int x_attempts = 0;
  for (const auto& step : knowledge->order) x_attempts += step == "delete:kg-memory-row:x";
  // x was attempted three times, so three is the attempt limit before reporting.
  EXPECT_EQ(x_attempts, 3);
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 0.1, 0.1, 0.1}));  // two for b, two for x
  const auto warnings = logs.messages("WARNING");
  // The summary warning for x appears once, after its last attempt.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "memory_maintenance_knowledge_sync_failed action=delete memory_id=x attempts=3"),
            1);
  // Each failed replace attempt of b is logged separately.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Knowledge replace failed for memory_id=b source_id=kg-memory-row:b: graph down"),
            2);
  // Updates all finish before the first delete; the target comes from the first row of x.
  EXPECT_EQ(knowledge->order[0].rfind("replace:", 0), 0u);
  EXPECT_EQ(knowledge->order.back().rfind("delete:", 0), 0u);
  // Every replace attempt is recorded before any delete attempt starts.
  EXPECT_EQ(knowledge->order.size(), 10u);  // a, b x3, w, x x3, y, z
}

TEST_F(OrchestratorFixture, MaintenanceTargetOfARepeatedIdComesFromItsFirstRow) {
  auto orchestrator = make();
  knowledge->always_fail.clear();
  run(orchestrator->synchronize_maintenance_mutations(
      {}, {memory_row("x", "first", {{"app_id", "one"}}), memory_row("x", "last", {{"app_id", "two"}})}));
  ASSERT_EQ(knowledge->deletes.size(), 1u);
  EXPECT_EQ(knowledge->deletes[0].metadata()["app_id"], "one");
}

TEST_F(OrchestratorFixture, MaintenanceWithoutKnowledgeGraphReportsEverythingSynchronised) {
  auto orchestrator = make(false, false);
  // Without a graph, rows are still deduplicated by id and empty ids dropped. Every kept row
  // counts as synchronised, and no retries or pauses happen.
  const auto result = run(orchestrator->synchronize_maintenance_mutations({memory_row("a"), memory_row("a")}, {memory_row("b"), memory_row("")}));
  EXPECT_EQ(ids_of(result.synchronized_updated_memories()), (Texts{"a"}));
  EXPECT_EQ(ids_of(result.synchronized_deleted_memories()), (Texts{"b"}));
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(logs.messages("WARNING").empty());
}

TEST_F(OrchestratorFixture, AnErrorBeforeTheGraphWorkEndsTheSynchronisation) {
  auto orchestrator = make();
  // Metadata that is not a map cannot be resolved into an identity: not a graph failure.
  EXPECT_THROW(run(orchestrator->synchronize_maintenance_mutations({memory_row("a", "t", Json::array({1}))}, {memory_row("b")})),
               zelk::TypeError);
  EXPECT_TRUE(knowledge->deletes.empty());
}

// ---- lifetime ----

template <class T>
aio::Task<void> awaited(aio::Task<T> task) {
  co_await std::move(task);
}

// The caller drops its only reference while an operation waits on the graph: the operation
// holds the orchestrator, finishes its graph work, and lets the orchestrator go when it ends.
TEST_F(OrchestratorFixture, AnOperationOutlivesTheOrchestratorsLastReference) {
  // Identity for the update and synchronisation cases; m3's stored metadata supplies it in the
  // update case.
  const Json owner = {{"user_id", "U"}, {"agent_id", "A"}};
  client->add_answer = {memory_row("m1"), memory_row("m2", "Alice lives in Rome")};
  client->update_answer = memory_row("m3", "Carol lives in Oslo", owner);
  struct Case {
    const char* name;
    std::function<aio::Task<void>(O&)> start;
    Texts graph;
  };
  const Case cases[] = {
      {"add",
       [](O& o) { return awaited(o.add("u1", "a1", {.messages = {{zelk_inference::Message::user("x")}}})); },
       {"upsert:kg-memory-row:m1", "upsert:kg-memory-row:m2"}},
      {"update", [](O& o) { return awaited(o.update("m3", {.new_content = "Carol lives in Oslo"})); },
       {"replace:kg-memory-row:m3"}},
      {"delete", [](O& o) { return awaited(o.delete_({.memory_ids = Texts{"m4"}})); }, {"delete:kg-memory-row:m4"}},
      {"synchronisation",
       [owner](O& o) {
         return awaited(o.synchronize_maintenance_mutations({memory_row("m5", "t", owner)}, {memory_row("m6")}));
       },
       {"replace:kg-memory-row:m5", "delete:kg-memory-row:m6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph fake for each case keeps `order` and `finished` per case. It is assigned
    // before `make`, which reads the member.
    knowledge = std::make_shared<Knowledge>();
    auto orchestrator = make();
    std::weak_ptr<O> watched = orchestrator;
    // Starts the operation on the loop without waiting for it.
    auto task = loop.create_task(c.start(*orchestrator));
    // Runs the loop until the first graph operation has recorded itself. That operation is then
    // suspended inside `step`.
    loop.run_until_complete([&]() -> aio::Task<void> {
      while (knowledge->order.empty()) co_await aio::sleep(0);
    }());
    // Drops the test's only strong reference. The weak pointer staying alive shows the running
    // operation still holds the orchestrator.
    orchestrator.reset();
    EXPECT_FALSE(watched.expired());
    // Finishes the operation. Every graph step listed must have both started and finished, and the
    // orchestrator must be released afterwards.
    loop.run_until_complete(task.join());
    EXPECT_EQ(knowledge->order, c.graph);
    EXPECT_EQ(knowledge->finished, static_cast<int>(c.graph.size()));
    EXPECT_TRUE(watched.expired());
  }
}

// ---- maintenance jobs reporting to the orchestrator ----

// Rows of alice with her tutor, in the shape the in-process engine stores them.
Chunk alice_row(std::string id, std::string content, std::string created_at, Json extra = Json::object()) {
  Json metadata = {{"role", "user"}, {"source", "alice"}, {"target", "tutor"}, {"created_at", std::move(created_at)}};
  for (auto& [key, value] : extra.items()) metadata[key] = value;
  return memory_row(std::move(id), std::move(content), std::move(metadata));
}

// Every source id that owns a node of the graph.
std::set<std::string> node_owners(const zelk::testing::InMemoryGraph& graph) {
  std::set<std::string> owners;
  for (const auto& node : graph.all_nodes()) {
    const auto it = node.properties.find("kg_owner_source_ids");
    if (it == node.properties.end()) continue;
    for (const auto& owner : *it) owners.insert(owner.get<std::string>());
  }
  return owners;
}

struct MaintenanceFixture : OrchestratorFixture {
  // Seeds a real graph-store knowledge client on a fake store and gives the memory client and the
  // scanner the same four rows. Pauses here yield once without being recorded.
  MaintenanceFixture() {
    // old is the oldest row. t1 and t2 are near-duplicates differing in case and in the added
    // "with Lemon", and t2 also carries updated_at. j1 is unrelated.
    rows = {alice_row("old", "Visited Rome", "2020-01-01T00:00:00Z"),
            alice_row("t1", "Prefers Tea", "2025-01-01T00:00:00Z"),
            alice_row("t2", "prefers Tea with Lemon", "2025-02-01T00:00:00Z", {{"updated_at", "2025-03-01T00:00:00Z"}}),
            alice_row("j1", "Likes Jazz", "2025-01-01T00:00:00Z")};
    memory_client = std::make_shared<zelk::testing::FakeMemoryClient>(rows);
    scanner = std::make_shared<zelk::testing::InMemoryStoreScanner>(
        rows, zelk::testing::InMemoryStoreScanner::Capabilities{.retention_delete = true});
    KnowledgeOrchestratorOptions options{.text_to_graph_extractor = extractor, .knowledge_client = graph_client};
    options.builders.build_contribution = contribution_of;
    options.sleep = [](double) { return aio::sleep(0); };
    orchestrator = std::make_shared<O>(memory_client, std::move(options));
    // Set before seeding, so each seeded contribution carries nodes whose owners node_owners can
    // read.
    extractor->nodes_from_names = true;
    // Every row's contribution is in the graph before maintenance runs.
    const auto seeded = run(orchestrator->synchronize_maintenance_mutations(rows, {}));
    EXPECT_EQ(seeded.synchronized_updated_memories().size(), 4u);
  }
  zelk_memory::memory_maintenance::MemoryMaintenanceJob::RunArguments both_phases() const {
    // Runs both phases: the retention window is 365 × 3 = 1095 days, lookback is 0, and dedupe is
    // enabled.
    return {.lookback_days = 0, .retention_days = 365 * 3, .retention_enabled = true, .dedupe_enabled = true};
  }

  std::vector<Chunk> rows;
  std::shared_ptr<zelk::testing::FakeGraphDataStore> graph_store = std::make_shared<zelk::testing::FakeGraphDataStore>();
  std::shared_ptr<zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient> graph_client =
      std::make_shared<zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient>(graph_store);
  std::shared_ptr<zelk::testing::FakeMemoryClient> memory_client;
  std::shared_ptr<zelk::testing::InMemoryStoreScanner> scanner;
  std::shared_ptr<O> orchestrator;
};

TEST_F(MaintenanceFixture, RetentionAndDedupeReachTheGraph) {
  // Before the job, each seeded row owns at least one node.
  ASSERT_EQ(node_owners(*graph_store->graph),
            (std::set<std::string>{"kg-memory-row:old", "kg-memory-row:t1", "kg-memory-row:t2", "kg-memory-row:j1"}));
  zelk_memory::memory_maintenance::MemoryMaintenanceJob job(memory_client, scanner, orchestrator);
  const auto result = run(job.run(both_phases()));
  EXPECT_FALSE(result.has_failures());

  // The stale row and the merged duplicate are gone from the graph; the merged row's
  // contribution follows its new text.
  EXPECT_EQ(node_owners(*graph_store->graph), (std::set<std::string>{"kg-memory-row:t2", "kg-memory-row:j1"}));
  const auto updated = memory_client->update_calls();
  ASSERT_EQ(updated.size(), 1u);
  // The last extraction is of the single update's new text, under the alice/tutor identity taken
  // from the stored partition.
  EXPECT_EQ(extractor->calls.back().content, *updated[0].options.new_content);
  EXPECT_EQ(extractor->calls.back().user_id, "alice");
  EXPECT_EQ(extractor->calls.back().agent_id, "tutor");
}

TEST_F(MaintenanceFixture, RowsTheGraphRefusesAreStoredForALaterRun) {
  // Every call to the graph store throws, so every replace and delete fails.
  graph_store->before = [](const zelk::testing::FakeGraphDataStore::Call&) { throw zelk::RuntimeError("graph down"); };
  auto retries = std::make_shared<zelk::testing::InMemoryMutationRetryStore>();
  // Failures that the orchestrator reports are passed to the retry store to persist.
  auto durable = std::make_shared<zelk_memory::memory_maintenance::DurableMemoryMaintenanceMutationCoordinator>(
      orchestrator, [retries](zelk_memory::memory_maintenance::MemoryMaintenanceMutationResult result) {
        return retries->persist_maintenance_mutation_failures(std::move(result));
      });
  zelk_memory::memory_maintenance::MemoryMaintenanceJob job(memory_client, scanner, durable);
  const auto result = run(job.run(both_phases()));
  // The job still ends without failures, even though the graph refused every write.
  EXPECT_FALSE(result.has_failures());  // graph failures never fail maintenance

  std::map<std::string, std::string> stored;
  // Keyed by memory id, so each stored record contributes one action per id.
  for (const auto& record : retries->records()) stored[record.memory().id] = record.action();
  // old and t1 were deletes and t2 a replace, matching the successful run above.
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"old", "delete"}, {"t1", "delete"}, {"t2", "replace"}}));
  const auto warnings = logs.messages("WARNING");
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "memory_maintenance_knowledge_sync_failed action=replace memory_id=t2 attempts=3"),
            1);
}

}  // namespace
