// The in-process client's reads: scope filter trees and engine read arguments under both read
// contracts, search and important memories, row parsing, listing rows and snapshots, paging.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/version.hpp>
#include <zelk/value.hpp>
#include "clients/mem0.hpp"
#include "clients/mem0/sdk/detail/sdk_rows.hpp"
#include "clients/mem0/sdk/mem0_sdk_client_road.hpp"
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
namespace sdk = zelk_memory::clients::mem0::sdk;
using zelk::Json;
using zelk::mem0::ReadContract;
using zelk::ValueMap;
using zelk::mem0::OutputData;
using zelk_core::Chunk;
using zelk_memory::enums::MemoryScope;

// The store map is forwarded as the fake vector store's config; the paging tests use it to choose
// which list arguments the store declares. embedding_dims of 64 matches the length of the vectors
// that fill_user_scope inserts, and the history database lives only in memory.
ValueMap engine_config(const std::string& models_url, ValueMap store = {}) {
  zelk::testing::register_fake_vector_store();
  return ValueMap{
      {"vector_store", ValueMap{{"provider", "fake"}, {"config", std::move(store)}}},
      {"llm", ValueMap{{"provider", "openai"},
                       {"config", ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"}, {"openai_base_url", models_url}}}}},
      {"embedder", ValueMap{{"provider", "openai"},
                            {"config", ValueMap{{"model", "text-embedding-3-small"},
                                                {"api_key", "test-key"},
                                                {"embedding_dims", 64},
                                                {"openai_base_url", models_url}}}}},
      {"history_db_path", ":memory:"},
  };
}

// The client with its internal read steps in reach.
class ReadClient : public sdk::Mem0SDKClient {
 public:
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::_build_sdk_scope_filters;
  using Mem0SDKClient::_chunks_from_retrieve_payloads_parallel;
  using Mem0SDKClient::_ensure_initialized;
  using Mem0SDKClient::_get_all_memories_in_scope;
  using Mem0SDKClient::_scope_read_identity;
  using Mem0SDKClient::_to_sdk_filters;
};

// ---- scope filters and read arguments (no engine) ----

TEST(SdkScopeFilters, CarryIdentityRoleDirectionMetadataAndTimeWindow) {
  // Building filters does not touch the engine, so the model address in this config is never
  // reached.
  ReadClient client({.config = engine_config("http://127.0.0.1:9")});
  struct Case {
    const char* name;
    MemoryScope scope;
    std::optional<std::string> user_id, agent_id;
    std::optional<Json> metadata;
    const char* expected;
  };
  // In user scope the human is user_id and source, and the agent is agent_id and target; assistant
  // scope swaps them. With only one side given, that side is written as agent_id and the pair of
  // source and target is left out, and an empty string counts as absent. start_time and end_time
  // become an OR between a created_at window and an updated_at window.
  const std::vector<Case> cases = {
      {"user both", MemoryScope::USER, "H", "A", std::nullopt,
       R"({"AND": [{"user_id": "H"}, {"agent_id": "A"}, {"role": "user"}, {"source": "H"}, {"target": "A"}]})"},
      {"assistant both swapped", MemoryScope::ASSISTANT, "H", "A", std::nullopt,
       R"({"AND": [{"user_id": "A"}, {"agent_id": "H"}, {"role": "assistant"}, {"source": "A"}, {"target": "H"}]})"},
      {"user, agent only", MemoryScope::USER, std::nullopt, "A", std::nullopt,
       R"({"AND": [{"agent_id": "A"}, {"role": "user"}]})"},
      {"assistant, human only, empty agent", MemoryScope::ASSISTANT, "H", "", std::nullopt,
       R"({"AND": [{"agent_id": "H"}, {"role": "assistant"}]})"},
      {"metadata and full window", MemoryScope::USER, "H", std::nullopt,
       Json{{"topic", "food"}, {"start_time", "2024-01-01T00:00:00Z"}, {"end_time", "2024-02-01T00:00:00Z"}},
       R"({"AND": [{"user_id": "H"}, {"role": "user"}, {"topic": "food"}, {"OR": [)"
       R"({"AND": [{"created_at": {"gte": "2024-01-01T00:00:00Z"}}, {"created_at": {"lte": "2024-02-01T00:00:00Z"}}]},)"
       R"({"AND": [{"updated_at": {"gte": "2024-01-01T00:00:00Z"}}, {"updated_at": {"lte": "2024-02-01T00:00:00Z"}}]}]}]})"},
      {"start bound only", MemoryScope::USER, "H", std::nullopt, Json{{"start_time", "2024-01-01T00:00:00Z"}},
       R"({"AND": [{"user_id": "H"}, {"role": "user"}, {"OR": [{"created_at": {"gte": "2024-01-01T00:00:00Z"}}, )"
       R"({"updated_at": {"gte": "2024-01-01T00:00:00Z"}}]}]})"},
      {"metadata wrapper value dissolves", MemoryScope::USER, "H", std::nullopt, Json{{"metadata", {{"k", "v"}}}},
       R"({"AND": [{"user_id": "H"}, {"role": "user"}, {"k": "v"}]})"},
  };
  for (const auto& c : cases) {
    auto tree = ReadClient::_to_sdk_filters(client._build_sdk_scope_filters(
        {.scope = c.scope, .user_id = c.user_id, .agent_id = c.agent_id, .metadata = c.metadata}));
    EXPECT_EQ(tree->dump(), Json::parse(c.expected).dump()) << c.name;
  }
  // A time bound that cannot be parsed is refused with a ValueError rather than dropped.
  EXPECT_THROW(client._build_sdk_scope_filters({.scope = MemoryScope::USER, .user_id = "H",
                                                .metadata = Json{{"start_time", "yesterday-ish"}}}),
               zelk::ValueError);
  // A missing tree stays missing and an empty one stays empty. Inside OR branches the metadata
  // wrapper is still dissolved.
  EXPECT_EQ(ReadClient::_to_sdk_filters(std::nullopt), std::nullopt);
  EXPECT_EQ(ReadClient::_to_sdk_filters(Json::object()), Json::object());
  EXPECT_EQ(ReadClient::_to_sdk_filters(Json::parse(R"({"OR": [{"metadata": {"k": "v"}}, {"user_id": "u"}]})"))->dump(),
            R"({"OR":[{"k":"v"},{"user_id":"u"}]})");
}

TEST(SdkScopeReadParams, FollowTheReadContract) {
  ReadClient client({.config = engine_config("http://127.0.0.1:9")});
  const Json tree = client._build_sdk_scope_filters({.scope = MemoryScope::USER, .user_id = "H", .agent_id = "A"});
  // engine_read_scope splits one filter tree into the filters and the identity arguments,
  // according to the read contract.
  auto scope = [&](ReadContract contract, std::optional<std::string> user_id, std::optional<std::string> agent_id) {
    return sdk::engine_read_scope(contract, tree,
                                  ReadClient::_scope_read_identity(MemoryScope::USER, std::move(user_id), std::move(agent_id)));
  };
  // Identity beside the filters, also when the contract cannot be read.
  const char* flat = R"({"AND": [{"user_id": "H"}, {"agent_id": "A"}, {"role": "user"}, {"source": "H"}, {"target": "A"}]})";
  // When identity goes at the top level, or the contract cannot be read, the filters stay as built
  // and user_id and agent_id are also passed beside them.
  for (ReadContract contract : {ReadContract::IDENTITY_AT_TOP_LEVEL, ReadContract::UNREADABLE}) {
    const sdk::EngineReadScope beside = scope(contract, "H", "A");
    EXPECT_EQ(beside.filters->dump(), Json::parse(flat).dump());
    EXPECT_EQ(beside.beside.user_id, "H");
    EXPECT_EQ(beside.beside.agent_id, "A");
  }
  // Filters only: identity at the root of the filters and nowhere else.
  const sdk::EngineReadScope root = scope(ReadContract::FILTERS_ONLY, "H", "A");
  EXPECT_EQ(root.filters->dump(), Json::parse(R"({"user_id": "H", "agent_id": "A", )"
                                              R"("AND": [{"role": "user"}, {"source": "H"}, {"target": "A"}]})")
                                      .dump());
  EXPECT_FALSE(root.beside.user_id || root.beside.agent_id);
  // No identity, no read; an assistant scope swaps the two.
  const auto nobody = ReadClient::_scope_read_identity(MemoryScope::USER, "", std::nullopt);
  EXPECT_FALSE(nobody.user_id || nobody.agent_id);
  const auto assistant = ReadClient::_scope_read_identity(MemoryScope::ASSISTANT, "H", "A");
  EXPECT_EQ(assistant.user_id, "A");
  EXPECT_EQ(assistant.agent_id, "H");
}

// ---- listing rows and snapshots (no engine) ----

TEST(SdkListingRows, ShapeStoredPayloadsLikeEngineRows) {
  // created_at carries a +02:00 offset; the row holds it converted to UTC, as 12:00+02:00 becomes
  // 10:00+00:00.
  const Json payload = Json::parse(
      R"({"data": "Likes tea", "hash": "h1", "created_at": "2024-05-01T12:00:00+02:00", "user_id": "u1", "id": "x",)"
      R"( "role": "user", "source": "u1", "target": "a1", "is_important": false})");
  // Only the first inner list is read, so the row "ignored" never appears. The row id comes from
  // the OutputData entry, not from the payload's own "id".
  const std::vector<std::vector<OutputData>> answer{{OutputData{"m1", 0.5, payload}, OutputData{"m2", 1.0, Json::object()}},
                                                    {OutputData{"ignored", 1.0, payload}}};
  Json rows = sdk::detail::_format_vector_store_list_results(answer);
  ASSERT_EQ(rows.size(), 2u);
  // data becomes memory, and user_id and role are promoted to the top of the row. The other
  // unknown payload keys (source, target and is_important) go into metadata, while updated_at is
  // null when absent.
  EXPECT_EQ(rows[0].dump(),
            Json::parse(R"({"id": "m1", "memory": "Likes tea", "hash": "h1", "metadata": {"source": "u1", "target": "a1", )"
                        R"("is_important": false}, "created_at": "2024-05-01T10:00:00+00:00", "updated_at": null, )"
                        R"("user_id": "u1", "role": "user"})")
                .dump());
  // An empty payload still gives a row with an empty memory and null fields, and without user_id
  // or role keys.
  EXPECT_EQ(rows[1].dump(),
            R"({"id":"m2","memory":"","hash":null,"metadata":null,"created_at":null,"updated_at":null})");
  EXPECT_TRUE(sdk::detail::_format_vector_store_list_results({}).empty());
  EXPECT_TRUE(sdk::detail::_format_vector_store_list_results({{}}).empty());
  // No row is skipped quietly: a bad value fails the page.
  EXPECT_THROW(sdk::detail::_format_vector_store_list_results({{OutputData{"m3", 1.0, Json{{"data", 5}}}}}),
               zelk::ValidationError);
  EXPECT_THROW(sdk::detail::_format_vector_store_list_results({{OutputData{"m4", 1.0, Json("text")}}}),
               zelk::AttributeError);

  // id becomes memory_id and memory becomes content, while updated_at and hash are left out. A
  // metadata that is not an object becomes {}, and a missing id or content becomes null.
  auto records = sdk::detail::_sdk_memory_records_from_results(Json::parse(
      R"([{"id": "m1", "memory": "x", "metadata": {"source": "u1"}, "created_at": "t1", "updated_at": "t2", "hash": "h1",)"
      R"( "user_id": "u1", "role": "user"}, {"metadata": "odd"}])"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dump(), Json::parse(R"({"memory_id": "m1", "content": "x", "metadata": {"source": "u1"}, )"
                                           R"("created_at": "t1", "role": "user", "user_id": "u1"})")
                                   .dump());
  EXPECT_EQ(records[1].dump(), R"({"memory_id":null,"content":null,"metadata":{}})");
}

// ---- reads through the engine ----

struct EngineReads {
  zelk::testing::OpenAIModelServer models;
  aio::EventLoop loop;
  ReadClient client;

  explicit EngineReads(ValueMap store = {}) : client({.config = engine_config(models.base_url(), std::move(store))}) {}
  // The loop is closed when the helper goes away, after any test that used it.
  ~EngineReads() { loop.close(); }

  template <class T>
  T run(aio::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }
  // Adds through the client as u1 talking to a1, always with infer=false, so each text is stored
  // as given with no extraction call.
  std::vector<Chunk> add(std::vector<std::string> texts, zelk_memory::clients::AddOptions options = {}) {
    std::vector<zelk_inference::Message> messages;
    for (auto& text : texts) messages.push_back(zelk_inference::Message::user(std::move(text)));
    options.messages = std::move(messages);
    options.infer = false;
    return run(client.add("u1", "a1", std::move(options)));
  }
  // Stores one memory of the user scope (u1 talking to a1) through the engine itself.
  void remember(std::string text, bool important = false) {
    // The client is initialized first so that async_memory() exists. The memory is then written by
    // the engine directly, with the role, source, target and is_important metadata that the scope
    // filters read.
    run(client._ensure_initialized());
    Json metadata{{"role", "user"}, {"source", "u1"}, {"target", "a1"}, {"is_important", important}};
    run(client.async_memory()->add(Json::array({{{"role", "user"}, {"content", std::move(text)}}}),
                                   {.user_id = "u1", .agent_id = "a1", .metadata = std::move(metadata), .infer = false}));
  }
  // Valid only after the client is initialized, because the store belongs to the engine.
  zelk::testing::FakeVectorStore& store() { return zelk::testing::FakeVectorStore::of(*client.async_memory()); }
  // The engine-side calls of one store operation since `from`.
  std::vector<Json> calls(const std::string& op, std::size_t from = 0) {
    std::vector<Json> out;
    auto all = store().calls();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["op"] == op) out.push_back(all[i]);
    return out;
  }
};

std::vector<std::string> contents(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) out.push_back(chunk.content);
  return out;
}

struct ContractCase {
  const char* name;
  zelk::mem0::EngineSwitches switches;
};

class SdkSearchContracts : public ::testing::TestWithParam<ContractCase> {};

TEST_P(SdkSearchContracts, FindTheScopesMemoriesWithTheirImportantOnes) {
  zelk::mem0::ScopedEngineSwitches switches(GetParam().switches);
  EngineReads reads;
  reads.remember("Likes green tea");
  reads.remember("Has a cat");
  reads.remember("Lives in Rome", true);
  // The three memories are stored, and one of them is marked important.
  const std::size_t from = reads.store().calls().size();

  // top_k 1 keeps the single best match. include_important adds the important memory through a
  // separate list call, and that memory comes first.
  auto found = reads.run(reads.client.search(
      "green tea", {.user_id = "u1", .agent_id = "a1", .top_k = 1, .include_important = true, .rerank = true}));
  // The best match, and the important memory beside it (important first).
  EXPECT_EQ(contents(found), (std::vector<std::string>{"Lives in Rome", "Likes green tea"}));
  auto searches = reads.calls("search", from);
  ASSERT_EQ(searches.size(), 1u);
  // The engine's own count reaches the store; the filters hold identity and role however the
  // read contract carried them.
  const Json& filters = searches[0]["filters"];
  EXPECT_EQ(filters["user_id"], "u1");
  EXPECT_EQ(filters["agent_id"], "a1");
  EXPECT_NE(filters.dump().find(R"({"role":"user"})"), std::string::npos) << filters.dump();
  auto lists = reads.calls("list", from);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_NE(lists[0]["filters"].dump().find(R"({"is_important":true})"), std::string::npos);

  // The other scope holds nothing; an unknown user finds nothing.
  EXPECT_TRUE(reads.run(reads.client.search("tea", {.user_id = "u1", .agent_id = "a1",
                                                    .scopes = zelk_memory::clients::ScopeSet{MemoryScope::ASSISTANT}}))
                  .empty());
  EXPECT_TRUE(reads.run(reads.client.search("tea", {.user_id = "u2"})).empty());
}

// These cover filters-only reads, identity beside the filters, reads that answer a bare list, and
// a first-generation engine whose contract cannot be read, which falls back to identity beside the
// filters.
INSTANTIATE_TEST_SUITE_P(
    Engines, SdkSearchContracts,
    ::testing::Values(ContractCase{"FiltersOnly", {.read_generation = zelk::mem0::ReadGeneration::V2}},
                      ContractCase{"IdentityBesideFilters", {.read_generation = zelk::mem0::ReadGeneration::V1}},
                      ContractCase{"BareListAnswers",
                                   {.read_generation = zelk::mem0::ReadGeneration::V2, .reads_answer_list = true}},
                      ContractCase{"UnreadableContract",
                                   {.read_generation = zelk::mem0::ReadGeneration::V1, .hide_read_contract = true}}),
    [](const ::testing::TestParamInfo<ContractCase>& info) { return std::string(info.param.name); });

TEST(SdkSearch, AnEngineThatRefusesTheShapedReadGivesTheLoggedFallback) {
  // A contract that cannot be read means identity at the top level, which a filters-only
  // engine refuses: the search fails as a whole and answers nothing.
  zelk::mem0::ScopedEngineSwitches switches({.read_generation = zelk::mem0::ReadGeneration::V2,
                                             .hide_read_contract = true});
  EngineReads reads;
  reads.remember("Likes green tea");
  zelk::testing::LogCapture logs;
  EXPECT_TRUE(reads.run(reads.client.search("tea", {.user_id = "u1", .agent_id = "a1"})).empty());
  EXPECT_TRUE(logs.contains("WARNING", "[search] Failed: search() got an unexpected keyword argument 'user_id'"));
}

TEST(SdkRowParsing, InlineAndWorkerThreadsGiveTheSameRecordsAndSkipBadRows) {
  // m1 appears twice and m2 holds a number as its memory; m3 has no score.
  const Json rows = Json::parse(R"([
      {"id": "m1", "memory": "Likes tea", "score": 0.4},
      {"id": "m2", "memory": 5, "score": 0.9},
      {"id": "m1", "memory": "Likes tea", "score": 0.8},
      {"id": "m3", "memory": "Has a cat"},
      {"id": "m4", "memory": "Lives in Rome", "score": 0.6}])");
  // Workers take only long answers: lower-scored copies and more bad rows make this one long.
  Json long_rows = rows;
  // The 1500 extra rows are lower-scored m4 copies and more bad m2 rows, so they change nothing in
  // the expected answer.
  for (int i = 0; i < 1500; ++i) {
    long_rows.push_back(i % 2 == 0 ? Json{{"id", "m4"}, {"memory", "Lives in Rome"}, {"score", 0.1}}
                                   : Json{{"id", "m2"}, {"memory", 5}});
  }
  aio::EventLoop loop;
  std::vector<std::vector<Chunk>> answers;
  // A threshold of 1 sends both inputs to worker threads. With 100, the 5-row input is parsed
  // inline and the 1505-row input in workers, so the four answers cover both paths.
  for (std::int64_t threshold : {1, 100}) {
    ReadClient client({.config = engine_config("http://127.0.0.1:9"), .min_payloads_for_parallel_parse = threshold});
    answers.push_back(loop.run_until_complete(client._chunks_from_retrieve_payloads_parallel(rows)));
    answers.push_back(loop.run_until_complete(client._chunks_from_retrieve_payloads_parallel(long_rows)));
  }
  loop.close();
  // One record per memory (the higher score kept), the unparsable row dropped, no score last.
  std::vector<std::pair<std::string, std::optional<double>>> seen;
  // Duplicates keep their higher score (m1 0.8 over 0.4), and m2 is dropped. Order is by falling
  // score, with unscored rows last.
  for (const auto& chunk : answers[0]) seen.emplace_back(chunk.id, chunk.score);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::optional<double>>>{
                      {"m1", 0.8}, {"m4", 0.6}, {"m3", std::nullopt}}));
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[0], answers[i]) << i;
}

// The two flags tell the fake store whether its list operation declares an offset, and whether it
// names its count top_k rather than limit.
struct PagingCase {
  const char* name;
  bool declare_offset;
  bool declare_top_k;
};

class SdkListing : public ::testing::TestWithParam<PagingCase> {};

TEST_P(SdkListing, ReadsOneWindowOverAllScopes) {
  const PagingCase& c = GetParam();
  // Five plain memories and one important one, "six", make six in all.
  EngineReads reads(ValueMap{{"declare_offset", c.declare_offset}, {"declare_top_k", c.declare_top_k}});
  reads.add({"one", "two", "three", "four", "five"});
  reads.add({"six"}, {.is_important = true});
  const std::size_t from = reads.store().calls().size();

  // Pages count from 1: page 2 of size 2 starts at item 2. If the store declares an offset, it is
  // asked for offset 2 and count 2. Otherwise it is asked for the first 4 rows and the client
  // drops the first 2.
  auto page = reads.run(reads.client.list_memories({.user_id = "u1", .agent_id = "a1", .page = 2, .page_size = 2}));
  ASSERT_EQ(page.size(), 2u);
  auto lists = reads.calls("list", from);
  ASSERT_EQ(lists.size(), 1u);
  const char* count_key = c.declare_top_k ? "top_k" : "limit";
  if (c.declare_offset) {
    EXPECT_EQ(lists[0]["offset"], 2);
    EXPECT_EQ(lists[0][count_key], 2);
  } else {
    EXPECT_TRUE(lists[0]["offset"].is_null());
    EXPECT_EQ(lists[0][count_key], 4);
  }
  // Both roads answer the same window; pages before the first read the first window.
  auto first = reads.run(reads.client.list_memories({.user_id = "u1", .agent_id = "a1", .page = 0, .page_size = 2}));
  auto all = reads.run(reads.client.list_memories({.user_id = "u1", .agent_id = "a1", .page_size = 10}));
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front().content, "six") << "important memories come first";
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(reads.run(reads.client.list_memories({.user_id = "u1", .page = 9, .page_size = 10})).empty());
  // Careless numbers make an empty window, never an overflowing one.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(reads.run(reads.client.list_memories({.user_id = "u1", .page = huge, .page_size = huge})).empty());
  EXPECT_EQ(reads.run(reads.client.list_memories({.user_id = "u1", .page = std::numeric_limits<std::int64_t>::min(),
                                                  .page_size = 3}))
                .size(),
            3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, SdkListing,
                         ::testing::Values(PagingCase{"WithOffset", true, false}, PagingCase{"WithoutOffset", false, false},
                                           PagingCase{"TopKWithoutOffset", false, true}),
                         [](const ::testing::TestParamInfo<PagingCase>& info) { return std::string(info.param.name); });

TEST(SdkListing, RefusesReadsWithoutIdentityAndBadFilterInput) {
  zelk::testing::OpenAIModelServer models;
  ReadClient client({.config = engine_config(models.base_url())});
  aio::EventLoop loop;
  zelk::testing::LogCapture logs;
  // No identifier: nothing built, nothing logged.
  EXPECT_TRUE(loop.run_until_complete(client.list_memories({})).empty());
  EXPECT_EQ(client.async_memory(), nullptr);
  EXPECT_TRUE(logs.messages("WARNING").empty());
  // Blank identifiers leave the tree without identity: the store is not read.
  EXPECT_TRUE(loop.run_until_complete(client.list_memories({.user_id = "  "})).empty());
  EXPECT_TRUE(logs.contains(
      "WARNING",
      "[list_memories] Failed: When 'conversation_id' is not provided (classic mode), at least one of 'user_id', "
      "'agent_id', or 'run_id' must be specified for get_all."));
  EXPECT_TRUE(zelk::testing::FakeVectorStore::of(*client.async_memory()).calls().empty() ||
              zelk::testing::FakeVectorStore::of(*client.async_memory()).calls().back()["op"] != "list");
  // A start_time that cannot be parsed fails filter building. That failure is logged as an error
  // and the listing answers nothing.
  EXPECT_TRUE(loop.run_until_complete(client.list_memories({.user_id = "u1", .metadata = Json{{"start_time", "soon"}}}))
                  .empty());
  const auto errors = logs.messages("ERROR");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind("Filter validation failed: ", 0), 0u) << errors.back();
  loop.close();
}

// The owner drops the client while a listing waits to start: the listing finishes on the
// client it holds, which goes with it.
TEST(SdkListing, ADroppedClientFinishesItsPendingListing) {
  zelk::testing::OpenAIModelServer models;
  aio::EventLoop loop;
  auto shared = std::make_shared<ReadClient>(sdk::Mem0SDKClientOptions{.config = engine_config(models.base_url())});
  std::weak_ptr<ReadClient> weak = shared;
  loop.run_until_complete(shared->add(
      "u1", "a1", {.messages = std::vector{zelk_inference::Message::user("Likes tea")}, .infer = false}));
  // The task holds its own reference to the client. After the owner's reference is dropped, the
  // listing still finishes, and only then does the client go away.
  auto pending = loop.create_task(shared->list_memories({.user_id = "u1", .agent_id = "a1"}));
  shared.reset();
  EXPECT_EQ(loop.run_until_complete(pending.join()).size(), 1u);
  EXPECT_TRUE(weak.expired());
  loop.close();
}

// Fills the user scope of u1 and a1 with `count` memories, straight into the store.
void fill_user_scope(EngineReads& reads, std::size_t count) {
  std::vector<std::vector<double>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    vectors.push_back(std::vector<double>(64, 0.1));
    payloads.push_back(Json{{"data", "memory " + std::to_string(i)}, {"user_id", "u1"}, {"agent_id", "a1"},
                            {"role", "user"}, {"source", "u1"}, {"target", "a1"}, {"actor_id", "u1"},
                            {"created_at", "2024-01-01T00:00:00+00:00"}});
    ids.push_back("m" + std::to_string(i));
  }
  reads.run(reads.store().insert(vectors, payloads, ids));
}

TEST(SdkScopeScan, ReadsEveryPageUntilAShortOne) {
  // Pages hold 100 rows and the scan stops at the first short page. So 100 stored rows take 2 list
  // calls (100, then 0), and 250 take 3 (100, 100, 50), which is stored / 100 + 1.
  for (std::size_t stored : {100u, 250u}) {
    EngineReads reads;
    reads.run(reads.client._ensure_initialized());
    fill_user_scope(reads, stored);
    const std::size_t from = reads.store().calls().size();
    auto records = reads.run(reads.client._get_all_memories_in_scope("u1", "a1", {MemoryScope::USER}));
    EXPECT_EQ(records.size(), stored);
    EXPECT_EQ(reads.calls("list", from).size(), stored / 100 + 1) << stored;
    EXPECT_EQ(records.back()["actor_id"], "u1");
    EXPECT_TRUE(records.back()["metadata"].contains("source"));
  }
}

TEST(SdkScopeScan, EndsWhenAStoreRepeatsItsWindow) {
  // A store that ignores the window start answers the same full page for ever.
  EngineReads reads(ValueMap{{"ignore_offset", true}});
  reads.run(reads.client._ensure_initialized());
  fill_user_scope(reads, 150);
  zelk::testing::LogCapture logs;
  auto records = reads.run(reads.client._get_all_memories_in_scope("u1", "a1", {MemoryScope::USER}));
  EXPECT_EQ(records.size(), 100u);
  EXPECT_TRUE(logs.contains("WARNING", "get_all page 2 adds no memory not seen on an earlier page; ending the scan."));
}

}  // namespace
