// Similarity reranking: the zelk_retrieval reranker, the retrieval reranker's configuration and
// arithmetic, and the reranking search road with its fallbacks and the important merge.
#include <limits>
#include <thread>

#include "fixture.hpp"
#include "clients/retrieval_reranking.hpp"
#include <zelk_retrieval/reranker.hpp>
#include <zelk_testing/log_capture.hpp>

namespace {

using namespace manager_test;
using zelk_memory::clients::retrieval_reranking::extract_retrieval_reranker_config;
using zelk_memory::clients::retrieval_reranking::RetrievalReranker;
using zelk_memory::clients::retrieval_reranking::RetrievalRerankingSearch;
using zelk_memory::clients::retrieval_reranking::detail::BoundInvokeKwargsEMInvoker;

using OptInt = std::optional<std::int64_t>;

// Builds a reranker section whose config holds em_invoker first and then each extra key. An extra
// "em_invoker" key would therefore replace the given invoker.
zelk::ValueMap section(zelk::Value em_invoker, zelk::ValueMap extra = {}) {
  zelk::ValueMap config{{"em_invoker", std::move(em_invoker)}};
  for (const auto& [key, value] : extra) config.set(key, value);
  return zelk::ValueMap{{"provider", "zelk_retrieval_similarity"}, {"config", std::move(config)}};
}

// An invoker under which "q" is (1, 0) and each text is placed at the given angle to it.
std::shared_ptr<TableEMInvoker> angled_invoker() {
  auto invoker = std::make_shared<TableEMInvoker>();
  // near (1, 0.1), near-too (1, 0.2) and mid (1, 1) all have a dot product of 1 with q. The tests
  // still expect near, then near-too, then mid, so the ranking follows the angle and not the raw
  // product. far is at a right angle to q and opposite points away from it, so those two come
  // last.
  invoker->vectors = {{"q", {1, 0}},       {"far", {0, 1}},        {"near", {1, 0.1}},
                      {"mid", {1, 1}},     {"near-too", {1, 0.2}}, {"opposite", {-1, 0}}};
  return invoker;
}

// ---- zelk_retrieval ----

TEST(SimilarityReranker, OrdersByDescendingSimilarityKeepingTiesInOrder) {
  auto invoker = angled_invoker();
  zelk_retrieval::SimilarityReranker reranker(invoker);
  std::vector<Chunk> chunks{chunk("1", "far"),      chunk("2", "near", {{"k", 1}}, 0.1), chunk("3", "opposite"),
                            chunk("4", "mid"),      chunk("5", "near-too"),              chunk("6", "near")};
  auto ordered = run([&] { return reranker.rerank(chunks, "q"); });
  // The tied "2" and "6" keep their input order. Then come near-too (5), mid (4), far (1) and
  // opposite (3), in falling similarity.
  EXPECT_EQ(ids_of(ordered), (std::vector<std::string>{"2", "6", "5", "4", "1", "3"}));
  EXPECT_EQ(ordered[0], chunks[1]);  // records come back unchanged
  ASSERT_EQ(invoker->calls.size(), 1u);
  // A single embedding call carries the query first, then every chunk text in input order,
  // duplicates included.
  EXPECT_EQ(invoker->calls[0], (std::vector<std::string>{"q", "far", "near", "opposite", "mid", "near-too", "near"}));

  // An empty chunk list returns at once without embedding anything, so the call count stays at
  // one.
  EXPECT_TRUE(run([&] { return reranker.rerank({}, "q"); }).empty());
  EXPECT_EQ(invoker->calls.size(), 1u);
}

TEST(SimilarityReranker, RefusesANullInvokerAndAnAnswerOfTheWrongSize) {
  EXPECT_THROW(zelk_retrieval::SimilarityReranker(nullptr), zelk::ValueError);
  // Short answers with one vector for two texts (the query plus "a"). The size check rejects that
  // with ValueError instead of pairing vectors with the wrong chunks.
  struct Short : TableEMInvoker {
    aio::Task<std::vector<zelk_inference::Vector>> invoke(std::vector<std::string>, zelk_inference::EMInvokeOptions) override {
      co_return std::vector<zelk_inference::Vector>{{1.0}};
    }
  };
  zelk_retrieval::SimilarityReranker reranker(std::make_shared<Short>());
  EXPECT_THROW(run([&] { return reranker.rerank({chunk("1", "a")}, "q"); }), zelk::ValueError);
}

// ---- RetrievalReranker ----

TEST(ExtractRetrievalRerankerConfig, RecognisesOnlyTheExactSimilarityProvider) {
  auto invoker = std::make_shared<TableEMInvoker>();
  struct Case {
    zelk::ValueMap payload;
    bool found;
  } cases[] = {
      {{}, false},
      {{{"reranker", "zelk_retrieval_similarity"}}, false},
      {{{"reranker", zelk::ValueMap{{"provider", "llm_reranker"}}}}, false},
      {{{"reranker", zelk::ValueMap{{"provider", "Zelk_Retrieval_Similarity"}}}}, false},
      {{{"reranker", zelk::ValueMap{{"provider", " zelk_retrieval_similarity"}}}}, false},
      {{{"reranker", section(invoker)}}, true},
      // The settings are checked later, by the reranker itself.
      {{{"reranker", zelk::ValueMap{{"provider", "zelk_retrieval_similarity"}, {"config", "x"}}}}, true},
  };
  // Each case either finds the section or not. A found result must equal the payload's whole
  // "reranker" map. The provider is matched exactly, so a bare string, a different case or a
  // leading space all yield nothing.
  for (const auto& c : cases) {
    auto found = extract_retrieval_reranker_config(c.payload);
    ASSERT_EQ(found.has_value(), c.found);
    if (!found) continue;
    EXPECT_EQ(*found, c.payload.at("reranker").as_map());
  }
  // A copy that shares the invoker.
  auto found = extract_retrieval_reranker_config({{"reranker", section(invoker)}});
  // The extracted config keeps the very invoker object, compared by address, and does not make a
  // new one.
  EXPECT_EQ(found->at("config").as_map().at("em_invoker").as_object().get(), invoker.get());
}

TEST(RetrievalReranker, RefusesAMalformedSectionWithTheFirstFailingCheck) {
  auto invoker = std::make_shared<TableEMInvoker>();
  // with() builds a valid section around the shared invoker, so each case below breaks exactly one
  // setting.
  auto with = [&](zelk::ValueMap extra) { return zelk::Value(section(invoker, std::move(extra))); };
  struct Case {
    zelk::Value config;
    std::string message;
  } cases[] = {
      {zelk::Value("zelk_retrieval_similarity"), "retrieval reranker config must be a dict"},
      {zelk::ValueMap{{"provider", "other"}, {"config", 1}}, "unsupported retrieval reranker provider"},
      {zelk::ValueMap{{"provider", "zelk_retrieval_similarity"}, {"config", "x"}},
       "retrieval reranker config section must be a dict"},
      {section(nullptr), "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method"},
      {section("not an invoker"), "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method"},
      {with({{"top_k", "5"}}), "retrieval similarity reranker top_k must be an integer"},
      {with({{"top_k", true}}), "retrieval similarity reranker top_k must be an integer"},
      {with({{"top_k", "5"}, {"invoke_kwargs", 1}}), "retrieval similarity reranker top_k must be an integer"},
      {with({{"invoke_kwargs", zelk::ValueList{}}}), "retrieval similarity reranker invoke_kwargs must be a dict"},
      {with({{"invoke_kwargs", zelk::ValueMap{{"trace_attributes", "a"}}}}),
       "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping"},
  };
  for (const auto& c : cases) {
    // A constructor that does not throw is recorded as a failure under the expected message. A
    // throw must carry exactly that text.
    try {
      RetrievalReranker reranker(c.config);
      ADD_FAILURE() << c.message;
    } catch (const zelk::ValueError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // A negative top_k and a null invoke_kwargs both pass construction, since only the type of each
  // is checked here.
  EXPECT_NO_THROW(RetrievalReranker(with({{"top_k", -2}, {"invoke_kwargs", nullptr}})));
}

TEST(RetrievalReranker, CountsCandidatesAndOutputLimits) {
  auto invoker = std::make_shared<TableEMInvoker>();
  RetrievalReranker configured(section(invoker, {{"top_k", 5}}));
  RetrievalReranker unlimited(section(invoker));
  struct Candidates {
    OptInt requested;
    bool rerank;
    OptInt expected;
  } candidates[] = {{10, true, 20}, {10, false, 10}, {std::nullopt, true, std::nullopt}, {0, true, 0}, {-3, true, -6},
                    // Doubling must not overflow.
                    {std::numeric_limits<std::int64_t>::max() / 2 + 1, true, std::numeric_limits<std::int64_t>::max()},
                    {std::numeric_limits<std::int64_t>::min(), true, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& c : candidates) EXPECT_EQ(configured.candidate_top_k(c.requested, c.rerank), c.expected);

  struct Output {
    const RetrievalReranker& reranker;
    OptInt requested;
    OptInt expected;
  } outputs[] = {{configured, 8, 5},          {configured, 3, 3},          {configured, std::nullopt, 5},
                 {unlimited, 8, 8},           {unlimited, std::nullopt, std::nullopt}};
  for (const auto& c : outputs) EXPECT_EQ(c.reranker.effective_output_top_k(c.requested), c.expected);

  std::vector<Chunk> three{chunk("a", ""), chunk("b", ""), chunk("c", "")};
  struct Trim {
    OptInt top_k;
    std::vector<std::string> expected;
  } trims[] = {{std::nullopt, {"a", "b", "c"}}, {0, {}}, {2, {"a", "b"}}, {9, {"a", "b", "c"}},
               {-1, {"a", "b"}},                {-3, {}}, {-7, {}}};
  for (const auto& c : trims) EXPECT_EQ(ids_of(RetrievalReranker::trim_chunks(three, c.top_k)), c.expected);
}

TEST(RetrievalReranker, FewerThanTwoRecordsAreOnlyTrimmed) {
  auto invoker = std::make_shared<TableEMInvoker>();
  struct Case {
    OptInt configured_top_k;
    std::size_t expected;
  } cases[] = {{std::nullopt, 1}, {0, 0}};
  for (const auto& c : cases) {
    zelk::ValueMap extra;
    if (c.configured_top_k) extra.set("top_k", *c.configured_top_k);
    RetrievalReranker reranker(section(invoker, extra));
    EXPECT_EQ(run([&] { return reranker.rerank("q", {chunk("1", "far")}, 10); }).size(), c.expected);
  }
  // The shared invoker saw no call in either case, so one record never reaches the similarity
  // reranker.
  EXPECT_TRUE(invoker->calls.empty());
}

TEST(RetrievalReranker, WrapsTheInvokerOnlyForInvocationDefaultsOrARunner) {
  auto invoker = std::make_shared<TableEMInvoker>();
  zelk_memory::clients::AwaitableRunner runner = [](aio::Task<void>) {};
  // Without invoke_kwargs or a runner, the resolved invoker is the configured object itself. An
  // empty invoke_kwargs map counts as having none.
  EXPECT_EQ(RetrievalReranker(section(invoker))._resolved_em_invoker(), invoker);
  EXPECT_EQ(RetrievalReranker(section(invoker, {{"invoke_kwargs", zelk::ValueMap{}}}))._resolved_em_invoker(), invoker);
  // A runner alone is enough to wrap the invoker, as is a non-empty invoke_kwargs map.
  EXPECT_TRUE(std::dynamic_pointer_cast<BoundInvokeKwargsEMInvoker>(
      RetrievalReranker(section(invoker), runner)._resolved_em_invoker()));
  EXPECT_TRUE(std::dynamic_pointer_cast<BoundInvokeKwargsEMInvoker>(
      RetrievalReranker(section(invoker, {{"invoke_kwargs", zelk::ValueMap{{"dimensions", 8}}}}))._resolved_em_invoker()));
}

TEST(BoundInvokeKwargsEMInvoker, MergesConfiguredAndRuntimeArgumentsKeyByKey) {
  auto invoker = std::make_shared<TableEMInvoker>();
  struct Case {
    zelk::ValueMap configured;
    std::optional<zelk::ValueMap> hyperparameters, trace_attributes;
    std::optional<zelk::ValueMap> expected_hyperparameters, expected_trace_attributes;
  } cases[] = {
      {{{"dimensions", 8}, {"user", "u"}, {"trace_attributes", zelk::ValueMap{{"A", 1}}}},
       zelk::ValueMap{{"dimensions", 16}},
       zelk::ValueMap{{"B", 2}},
       zelk::ValueMap{{"dimensions", 16}, {"user", "u"}},
       zelk::ValueMap{{"A", 1}, {"B", 2}}},
      {{{"trace_attributes", nullptr}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {{}, zelk::ValueMap{}, zelk::ValueMap{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    BoundInvokeKwargsEMInvoker bound(invoker, c.configured);
    auto merged = bound._merged_invoke_kwargs(c.hyperparameters, c.trace_attributes);
    EXPECT_EQ(merged.hyperparameters, c.expected_hyperparameters);
    EXPECT_EQ(merged.trace_attributes, c.expected_trace_attributes);
  }
  // The merge reaches the wrapped invoker; a call without runtime maps passes the content alone.
  BoundInvokeKwargsEMInvoker bare(invoker, {}, [](aio::Task<void> task) {
    aio::EventLoop own;
    own.run_until_complete(std::move(task));
  });
  run([&] { return bare.invoke({"q"}); });
  // A bare invoke passes the content alone, so the wrapped invoker receives unset hyperparameters
  // and trace attributes.
  EXPECT_FALSE(invoker->options_seen.back().hyperparameters);
  EXPECT_FALSE(invoker->options_seen.back().trace_attributes);
}

TEST(RetrievalReranker, ResolvesEmbeddingCallsOnTheClientsRunnerOffTheCallersThread) {
  auto invoker = angled_invoker();
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id runner_thread;
  int runs = 0;
  // The runner records which thread it runs on and counts its uses, and it completes the task on a
  // loop of its own.
  zelk_memory::clients::AwaitableRunner runner = [&](aio::Task<void> task) {
    ++runs;
    runner_thread = std::this_thread::get_id();
    aio::EventLoop own;  // the client's loop
    own.run_until_complete(std::move(task));
  };
  RetrievalReranker reranker(section(invoker, {{"top_k", 2}}), runner);
  auto ordered = run([&] { return reranker.rerank("q", {chunk("1", "far"), chunk("2", "near"), chunk("3", "mid")}, 10); });
  // top_k 2 keeps near (2) and mid (3) and cuts far (1).
  EXPECT_EQ(ids_of(ordered), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(runs, 1);
  // runs == 1 shows that one rerank makes one trip through the runner. The thread check shows that
  // the embedding ran on the runner's thread and not on the caller's.
  EXPECT_NE(runner_thread, caller);
}

// ---- RetrievalRerankingSearch ----

class RerankingSearchTest : public ::testing::Test {
 protected:
  std::shared_ptr<TableEMInvoker> invoker_ = angled_invoker();
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  zelk::testing::LogCapture logs_;

  RetrievalRerankingSearch search_with(zelk::ValueMap extra = {}) {
    // Each call wraps a new reranker built over the fixture's invoker, so configured settings
    // never leak from one search to the next.
    return RetrievalRerankingSearch(std::make_shared<const RetrievalReranker>(section(invoker_, std::move(extra))));
  }
  std::vector<Chunk> search(const RetrievalRerankingSearch& road, SearchOptions options) {
    return run([&] { return road.search(client_, "q", options); });
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Only records of the search's own logger count, each rendered as "LEVEL message" for exact
    // comparison.
    for (const auto& r : logs_.records())
      if (r.logger == "RetrievalRerankingSearch") out.push_back(r.level + " " + r.message);
    return out;
  }
};

// The caller drops its last references to the search and its reranker while the embedding call
// waits: the operation holds both, finishes, and lets them go when it ends.
TEST_F(RerankingSearchTest, ADroppedSearchFinishesItsPendingSearch) {
  struct GatedEMInvoker : TableEMInvoker {
    std::shared_ptr<aio::AsyncMutex> gate = std::make_shared<aio::AsyncMutex>();
    int waiting = 0;
    aio::Task<std::vector<zelk_inference::Vector>> invoke(std::vector<std::string> contents,
                                                          zelk_inference::EMInvokeOptions options) override {
      ++waiting;
      co_await gated_wait(gate);
      co_return co_await TableEMInvoker::invoke(std::move(contents), std::move(options));
    }
  };
  auto invoker = std::make_shared<GatedEMInvoker>();
  invoker->vectors = invoker_->vectors;
  ASSERT_TRUE(invoker->gate->try_lock());
  client_->search_answer = {chunk("1", "far"), chunk("2", "near"), chunk("3", "mid")};
  auto reranker = std::make_shared<const RetrievalReranker>(section(invoker, {{"top_k", 2}}));
  auto road = std::make_shared<const RetrievalRerankingSearch>(reranker);
  std::weak_ptr<const RetrievalReranker> weak_reranker = reranker;
  std::weak_ptr<const RetrievalRerankingSearch> weak_road = road;

  aio::EventLoop loop;
  auto found = loop.create_task(road->search(client_, "q", {.top_k = 10, .rerank = true}));
  // The loop turns until the embedding call has reached the gate. This ensures the references are
  // dropped while the search is really pending.
  loop.run_until_complete([&]() -> aio::Task<void> {
    while (invoker->waiting == 0) co_await aio::sleep(0);
  }());
  reranker.reset();
  road.reset();
  // Both objects outlive the caller's last strong references, so the running search must be
  // holding them itself.
  EXPECT_FALSE(weak_road.expired());
  EXPECT_FALSE(weak_reranker.expired());
  invoker->gate->unlock();
  EXPECT_EQ(ids_of(loop.run_until_complete(found.join())), (std::vector<std::string>{"2", "3"}));
  // Once the search has returned its answer, nothing holds the road or the reranker any more, and
  // both are freed.
  EXPECT_TRUE(weak_road.expired());
  EXPECT_TRUE(weak_reranker.expired());
}

TEST_F(RerankingSearchTest, WithoutRerankTheBackendAnswerComesBackUnchanged) {
  client_->search_answer = {chunk("1", "far"), chunk("2", "near"), chunk("3", "mid")};
  auto road = search_with({{"top_k", 1}});
  // rerank is left unset, so the configured top_k of 1 has no effect. The backend gets the
  // request's own count, user and metadata.
  auto found = search(road, {.user_id = "u", .metadata = zelk::Json{{"k", "v"}}, .top_k = 3, .include_important = false});
  EXPECT_EQ(found, client_->search_answer);
  EXPECT_EQ(client_->texts, std::vector<std::string>{"q"});
  EXPECT_EQ(client_->last_search->top_k, 3);
  EXPECT_EQ(client_->last_search->user_id, "u");
  EXPECT_EQ(client_->last_search->metadata, (zelk::Json{{"k", "v"}}));
  EXPECT_FALSE(client_->last_search->rerank);
  // The plain path never embeds anything and logs nothing.
  EXPECT_TRUE(invoker_->calls.empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(RerankingSearchTest, RerankAsksForTwiceTheCountAndCutsToTheOutputLimit) {
  client_->search_answer = {chunk("1", "far"), chunk("2", "near"), chunk("3", "mid"), chunk("4", "near-too")};
  struct Case {
    std::optional<std::int64_t> configured, requested, asked;
    std::vector<std::string> expected;
  } cases[] = {
      {5, 10, 20, {"2", "4", "3", "1"}},
      {2, 10, 20, {"2", "4"}},
      {2, std::nullopt, std::nullopt, {"2", "4"}},
      {std::nullopt, std::nullopt, std::nullopt, {"2", "4", "3", "1"}},
  };
  for (const auto& c : cases) {
    zelk::ValueMap extra;
    if (c.configured) extra.set("top_k", *c.configured);
    logs_.clear();
    auto found = search(search_with(extra), {.top_k = c.requested, .rerank = true});
    EXPECT_EQ(ids_of(found), c.expected);
    EXPECT_EQ(client_->last_search->top_k, c.asked);
    EXPECT_FALSE(client_->last_search->rerank);  // never asked of the backend
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "DEBUG [search] Executing retrieval reranker provider=zelk_retrieval_similarity with 4 "
                           "candidate chunks"});
  }
  client_->search_answer.clear();
  logs_.clear();
  // An empty backend answer returns empty without reaching the reranker, so no "Executing" line is
  // logged.
  EXPECT_TRUE(search(search_with(), {.rerank = true}).empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(RerankingSearchTest, AHandledRerankFailureFallsBackToTheBackendOrder) {
  client_->search_answer = {chunk("1", "far"), chunk("2", "near"), chunk("3", "mid")};
  struct Case {
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {[] { throw zelk::ValueError("bad vector"); }, "bad vector"},
      {[] { throw zelk::KeyError("'x'"); }, "'x'"},
      {[] { throw zelk::NotImplementedError("no invoke"); }, "no invoke"},
      {[] { throw zelk::TypeError("wrong"); }, "wrong"},
      {[] { throw zelk::AttributeError("no attribute"); }, "no attribute"},
      {[] { throw zelk::ImportError("no module"); }, "no module"},
  };
  for (const auto& c : cases) {
    // The failure is set on the shared fixture invoker, so it is raised during the embedding call
    // of each search.
    invoker_->failure = c.fail;
    logs_.clear();
    auto found = search(search_with({{"top_k", 2}}), {.top_k = 10, .rerank = true});
    // On fallback the backend order is kept (far before near). It is still cut to the output limit
    // of min(2, 10) = 2.
    EXPECT_EQ(ids_of(found), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(lines().back(), "WARNING [search] Retrieval reranking failed; returning backend chunks: " + c.text);
  }
  // Any other error reaches the caller.
  invoker_->failure = [] { throw std::runtime_error("transport"); };
  // A plain runtime_error and OSError are not among the handled kinds, so the search re-throws
  // them instead of falling back.
  EXPECT_THROW(search(search_with(), {.rerank = true}), std::runtime_error);
  invoker_->failure = [] { throw zelk::OSError("disk"); };
  EXPECT_THROW(search(search_with(), {.rerank = true}), zelk::OSError);
}

TEST_F(RerankingSearchTest, IncludeImportantMergesTheFirstImportantPageImportantFirst) {
  // "2" is both a search hit and an important record, so the merge has to pick one copy. The
  // created_at values order the hits newest first.
  client_->search_answer = {chunk("1", "far", {{"created_at", "2025-01-03T00:00:00Z"}}, 0.9),
                           chunk("2", "near", {{"created_at", "2025-01-01T00:00:00Z"}}, 0.5)};
  client_->list_answer = {
      chunk("2", "near", {{"is_important", true}, {"mark_important_at", "2025-01-05T00:00:00Z"}}, 0.1),
      chunk("9", "mid", {{"is_important", true}, {"mark_important_at", "2025-01-06T00:00:00Z"}})};
  zelk::Json filters{{"is_important", false}, {"app", "x"}};
  for (bool rerank : {false, true}) {
    auto found = search(search_with({{"top_k", 1}}),
                        {.user_id = "u", .agent_id = "a", .metadata = filters, .top_k = 2,
                         .include_important = true, .rerank = rerank});
    // Important first, then newest first; with rerank only the best hit ("2") survives the
    // output limit of 1. The hit "2" stays as the query returned it (its score is higher).
    std::vector<std::string> expected = rerank ? std::vector<std::string>{"9", "2"} : std::vector<std::string>{"9", "1", "2"};
    EXPECT_EQ(ids_of(found), expected);
    EXPECT_FALSE(client_->last_search->include_important);
    // The listing uses a copy of the filters with is_important forced to true; other keys such as
    // app carry over unchanged.
    EXPECT_EQ(client_->last_list->metadata, (zelk::Json{{"is_important", true}, {"app", "x"}}));
    // Only the first page of 100 is fetched, so any important records beyond it are left out of
    // the merge.
    EXPECT_EQ(client_->last_list->page, 1);
    EXPECT_EQ(client_->last_list->page_size, 100);
    EXPECT_EQ(client_->last_list->user_id, "u");
    EXPECT_FALSE(client_->last_list->keywords);
  }
  EXPECT_EQ(filters, (zelk::Json{{"is_important", false}, {"app", "x"}}));
  // With no caller filter, the important filter holds is_important alone.
  EXPECT_EQ(RetrievalRerankingSearch::_important_metadata(std::nullopt), (zelk::Json{{"is_important", true}}));
}

TEST_F(RerankingSearchTest, ErrorsOfTheClientPropagate) {
  client_->search_failure = [] { throw zelk::RuntimeError("search down"); };
  // zelk::RuntimeError is not among the handled errors, so a failing backend search propagates on
  // both paths.
  EXPECT_THROW(search(search_with(), {.rerank = true}), zelk::RuntimeError);
  EXPECT_THROW(search(search_with(), {.include_important = true}), zelk::RuntimeError);
}

}  // namespace
