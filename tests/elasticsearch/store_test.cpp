// ElasticsearchDB: filter translation, bulk answer validation, delete batching, and the store's
// behaviour against the loopback Elasticsearch server.
#include <gtest/gtest.h>

#include <zelk/elasticsearch/errors.hpp>
#include <zelk/elasticsearch/helpers.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include "clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/log_capture.hpp>

namespace {

using zelk::Json;
using zelk_memory::clients::mem0::sdk::ElasticsearchDB;
using zelk_memory::clients::mem0::sdk::OutputData;
using zelk_memory::clients::mem0::sdk::PartialBulkDeleteError;
namespace detail = zelk_memory::clients::mem0::sdk::detail;
namespace es = zelk::elasticsearch;

// Builds store settings from a plain option map; the tests that do not use the fixture go through
// this so every store is configured the same way.
zelk_memory::clients::mem0::sdk::ElasticsearchStoreSettings store_settings(zelk::ValueMap options) {
  return zelk_memory::clients::mem0::sdk::ElasticsearchStoreSettings::from_options(std::move(options));
}

// The clauses the store sends for a plain value or a list: the field as stored or its keyword copy.
Json either(const char* kind, const std::string& field, const Json& v) {
  // A match on either the field itself or its `.keyword` copy is enough. For example,
  // `term("metadata.role", "r")` yields a should of `term metadata.role r` and `term
  // metadata.role.keyword r` with `minimum_should_match` 1.
  return {{"bool",
           {{"should", Json::array({{{kind, {{field, v}}}}, {{kind, {{field + ".keyword", v}}}}})},
            {"minimum_should_match", 1}}}};
}
Json term(const std::string& field, Json v) { return either("term", field, v); }
Json terms(const std::string& field, Json v) { return either("terms", field, v); }
// Expected field translations are wrapped in `bool.must` even when there is only one clause, so
// the helper takes a list.
Json must(std::vector<Json> clauses) { return {{"bool", {{"must", clauses}}}}; }

// Each test gets its own loopback server with periodic refresh off. Writes therefore become
// visible only through whatever refreshes the store itself asks for.
class StoreFixture : public ::testing::Test {
 protected:
  // Declared before `loop_`, so the server is constructed first and destroyed last, outliving
  // every task the loop runs.
  zelk::testing::ElasticsearchServer server_{{.periodic_refresh = false}};
  zelk::aio::EventLoop loop_;

  template <class T>
  T run(zelk::aio::Task<T> task) {
    // Drives one coroutine to completion on the fixture's loop, so asynchronous store calls read
    // as plain calls and their exceptions surface in the test body.
    return loop_.run_until_complete(std::move(task));
  }

  zelk::ValueMap options(int dims = 3) {
    std::string url = server_.base_url();
    std::size_t colon = url.rfind(':');
    return {{"host", url.substr(0, colon)}, {"port", std::stoll(url.substr(colon + 1))},
            {"collection_name", "mem"}, {"embedding_model_dims", dims}};
  }
  std::unique_ptr<ElasticsearchDB> store(zelk::ValueMap extra = {}, int dims = 3) {
    zelk::ValueMap all = options(dims);
    // Entries in `extra` replace the defaults of the same key, since `set` overwrites.
    for (const auto& key : extra.keys()) all.set(key, extra.at(key));
    return std::make_unique<ElasticsearchDB>(store_settings(std::move(all)));
  }
  // Keeps hit ids in result order so whole result sets can be compared in one expectation.
  static std::vector<std::string> ids(const std::vector<OutputData>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.id);
    return out;
  }
};

TEST(ElasticsearchFilter, TranslationTable) {
  zelk::testing::ElasticsearchServer server({.periodic_refresh = false});
  std::string url = server.base_url();
  // `auto_create_index` is false, so construction sends no index requests and only filter
  // translation is exercised.
  ElasticsearchDB store(store_settings({{"host", url.substr(0, url.rfind(':'))}, {"port", std::stoll(url.substr(url.rfind(':') + 1))},
                         {"auto_create_index", false}}));
  ElasticsearchDB* db = &store;
  Json A = {{"user_id", "u"}};
  // The expected translation of `A`. Filter keys are prefixed with `metadata.` and a plain value
  // becomes a term-or-keyword clause inside `must`.
  Json QA = must({term("metadata.user_id", "u")});
  Json B = {{"role", "r"}};
  Json QB = must({term("metadata.role", "r")});
  // The case-insensitive wildcard on `metadata.data` that `icontains` and `in` on keywords
  // produce, one per value.
  auto ci = [](const char* p) { return Json{{"wildcard", {{"metadata.data", {{"value", p}, {"case_insensitive", true}}}}}}; };
  struct Case {
    const char* tree;
    std::optional<Json> expected;
  };
  // Empty trees translate to no filter. `gte`/`lt` merge into one range, while `eq` becomes a term
  // placed first. `ne` negates terms, and `in`/`nin` use bare terms without the keyword copy. On
  // keywords, `contains` is a case-sensitive wildcard, `icontains` requires every pattern and `in`
  // accepts any one. A nested `metadata` object is flattened, but a scalar `metadata` is an
  // ordinary field. Empty AND members vanish, combinator clauses precede field clauses, and null
  // stays a term.
  std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"AND": []})", std::nullopt},
      {R"({"OR": [{}]})", std::nullopt},
      {R"({"target": {}})", std::nullopt},
      {R"({"user_id": "u"})", QA},
      {R"({"role": ["a", "b"]})", must({terms("metadata.role", {"a", "b"})})},
      {R"({"created_at": {"gte": 1, "eq": 2, "lt": 3}})",
       must({term("metadata.created_at", 2), {{"range", {{"metadata.created_at", {{"gte", 1}, {"lt", 3}}}}}}})},
      {R"({"source": {"ne": ["x"]}})", must({{{"bool", {{"must_not", terms("metadata.source", {"x"})}}}}})},
      {R"({"source": {"in": ["x"], "nin": ["y"]}})",
       must({{{"terms", {{"metadata.source", {"x"}}}}}, {{"bool", {{"must_not", {{"terms", {{"metadata.source", {"y"}}}}}}}}}})},
      {R"({"keywords": {"contains": "tea"}})", must({{{"wildcard", {{"metadata.data", "*tea*"}}}}})},
      {R"({"keywords": {"icontains": ["Tea", "cup"]}})", must({ci("*Tea*"), ci("*cup*")})},
      {R"({"keywords": {"in": ["Tea", "cup"]}})",
       must({{{"bool", {{"should", {ci("*Tea*"), ci("*cup*")}}, {"minimum_should_match", 1}}}}})},
      {R"({"keywords": "t"})", must({term("metadata.keywords", "t")})},
      {R"({"keywords": {"eq": "t"}})", must({term("metadata.keywords", "t")})},
      {R"({"metadata": {"target": "x", "keywords": {"contains": "t"}}})",
       must({term("metadata.target", "x"), {{"wildcard", {{"metadata.data", "*t*"}}}}})},
      {R"({"metadata": "x"})", must({term("metadata.metadata", "x")})},
      {R"({"OR": [{"user_id": "u"}, {"role": "r"}]})", Json{{"bool", {{"should", {QA, QB}}, {"minimum_should_match", 1}}}}},
      {R"({"$not": [{"user_id": "u"}]})", Json{{"bool", {{"must_not", {QA}}}}}},
      {R"({"AND": [{}, {"user_id": "u"}]})", Json{{"bool", {{"must", {QA}}}}}},
      {R"({"user_id": "u", "OR": [{"role": "r"}], "$or": [{"role": "r"}]})",
       Json{{"bool", {{"must", {Json{{"bool", {{"should", {QB}}, {"minimum_should_match", 1}}}},
                                Json{{"bool", {{"should", {QB}}, {"minimum_should_match", 1}}}}, QA}}}}}},
      {R"({"user_id": null})", must({term("metadata.user_id", nullptr)})},
  };
  // The tree text is streamed into the failure message so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(db->_build_es_filter(Json::parse(c.tree)), c.expected) << c.tree;
  // An absent filter stays absent rather than becoming an empty query.
  EXPECT_EQ(db->_build_es_filter(std::nullopt), std::nullopt);

  zelk::testing::LogCapture logs;
  // The unknown operator `like` is skipped with a warning while the known `eq` beside it still
  // translates.
  EXPECT_EQ(db->_build_es_filter(Json::parse(R"({"target": {"like": 1, "eq": "x"}})")), must({term("metadata.target", "x")}));
  EXPECT_TRUE(logs.contains("WARNING", "Unknown Elasticsearch filter operator: like"));

  // Wrong kinds and runaway nesting are refused.
  EXPECT_THROW(db->_build_es_filter(Json::parse(R"({"AND": [1]})")), zelk::TypeError);
  // A null combinator list, a non-object AND member and a top-level array are all type errors, not
  // empty filters.
  EXPECT_THROW(db->_build_es_filter(Json::parse(R"({"OR": null})")), zelk::TypeError);
  EXPECT_THROW(db->_build_es_filter(Json::parse("[1]")), zelk::TypeError);
  // Built in place and handed over: copying a tree this deep recurses once per level in the
  // test's own code.
  Json deep = Json::object();
  Json* clause = &deep;
  // Each step assigns a one-element array under `AND` and moves the pointer to its empty object,
  // so `clause` always points at the innermost leaf. After 200 steps the user filter sits at that
  // depth.
  for (int i = 0; i < 200; ++i) clause = &((*clause)["AND"] = Json::array({Json::object()}))[0];
  *clause = {{"user_id", "u"}};
  // The translator refuses this nesting depth with `ValueError` instead of recursing through it.
  EXPECT_THROW(db->_build_es_filter(std::move(deep)), zelk::ValueError);
  Json hostile = {{"user_id", Json::array()}};
  Json* node = &hostile["user_id"];
  // Builds a field value nested 5000 arrays deep; this value-side nesting must also be refused
  // with `ValueError`.
  for (int i = 0; i < 5000; ++i) {
    node->push_back(Json::array());
    node = &node->back();
  }
  EXPECT_THROW(db->_build_es_filter(std::move(hostile)), zelk::ValueError);
}

TEST(ElasticsearchStoreHelpers, MergeLimitsAndBulkValidation) {
  // Nested objects merge key by key, with the right side winning: `c` becomes 3 while `b` and `d`
  // are both kept.
  EXPECT_EQ(detail::deep_merge_dict(Json::parse(R"({"a": {"b": 1, "c": 2}})"), Json::parse(R"({"a": {"c": 3, "d": 4}})")),
            Json::parse(R"({"a": {"b": 1, "c": 3, "d": 4}})"));
  // Arrays and null from the right replace the left value wholesale, and merging an array into an
  // object is a `TypeError`.
  EXPECT_EQ(detail::deep_merge_dict(Json::parse(R"({"a": [1, 2]})"), Json::parse(R"({"a": [3]})")), Json::parse(R"({"a": [3]})"));
  EXPECT_EQ(detail::deep_merge_dict(Json::parse(R"({"a": {"b": 1}})"), Json::parse(R"({"a": null})")), Json::parse(R"({"a": null})"));
  EXPECT_THROW(detail::deep_merge_dict(Json::object(), Json::array()), zelk::TypeError);
  // The second argument wins when set, even at 0. Otherwise the first applies, and the third is
  // the fallback when both are unset.
  EXPECT_EQ(detail::resolve_result_limit(10, 3, 5), 3);
  EXPECT_EQ(detail::resolve_result_limit(10, std::nullopt, 5), 10);
  EXPECT_EQ(detail::resolve_result_limit(std::nullopt, std::nullopt, 5), 5);
  EXPECT_EQ(detail::resolve_result_limit(10, 0, 5), 0);
  // A list of key/value pairs becomes an object; null, a string, a number or a flat list become an
  // empty object.
  EXPECT_EQ(detail::as_dict(Json::parse(R"([["a", 1], ["b", [2]]])")), Json::parse(R"({"a": 1, "b": [2]})"));
  for (const char* other : {"null", "\"text\"", "3", "[1, 2]"}) EXPECT_EQ(detail::as_dict(Json::parse(other)), Json::object()) << other;
  // Empty ids and repeats are dropped, and first-seen order is kept.
  EXPECT_EQ(detail::unique_vector_ids({"a", "", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));

  std::vector<std::string> batch = {"a", "b"};
  // Every answer is a 200, so only the body's items decide which deletions count.
  auto answer = [](Json body) { return es::ApiResponse{200, {}, std::move(body)}; };
  Json good = Json::parse(R"({"items": [{"delete": {"_id": "a", "status": 200, "result": "deleted"}},
                                        {"delete": {"_id": "b", "status": 404, "result": "not_found"}}]})");
  zelk::testing::LogCapture logs;
  // Only the item whose result is deleted counts. The 404 `not_found` item is logged as a warning
  // and not raised.
  EXPECT_EQ(detail::successful_bulk_delete_ids(answer(good), batch), (std::set<std::string>{"a"}));
  EXPECT_TRUE(logs.contains("WARNING", "Elasticsearch bulk delete item failed: vector_id=b status=404 result=not_found error_type=None"));
  struct Bad {
    Json body;
    std::string message;
  };
  // Copies the good body and applies one change, so each bad case differs from a valid answer in
  // exactly one way.
  auto with = [&](auto change) {
    Json b = good;
    change(b);
    return b;
  };
  // Each body must raise `ValueError` with that exact message. The cases are a non-object body,
  // one item fewer than requested ids, an item keyed by an action other than delete, ids swapped
  // out of request order, and a status that is a boolean or missing.
  std::vector<Bad> bad = {
      {Json::array(), "Elasticsearch bulk delete returned an invalid response body"},
      {with([](Json& b) { b["items"].erase(1); }), "Elasticsearch bulk delete response item count does not match the request"},
      {with([](Json& b) { b["items"][1] = {{"index", b["items"][1]["delete"]}}; }), "Elasticsearch bulk delete response contains an invalid action item"},
      {with([](Json& b) { std::swap(b["items"][0], b["items"][1]); }), "Elasticsearch bulk delete response IDs do not match request order"},
      {with([](Json& b) { b["items"][0]["delete"]["status"] = true; }), "Elasticsearch bulk delete response item is missing a valid status"},
      {with([](Json& b) { b["items"][0]["delete"].erase("status"); }), "Elasticsearch bulk delete response item is missing a valid status"},
  };
  for (const Bad& b : bad) {
    try {
      detail::successful_bulk_delete_ids(answer(b.body), batch);
      // Reaching here means nothing was thrown; any other exception type escapes the catch and
      // also fails the test.
      ADD_FAILURE() << b.body;
    } catch (const zelk::ValueError& error) {
      EXPECT_EQ(error.message(), b.message);
    }
  }
}

TEST_F(StoreFixture, ConstructionAndIndexLayout) {
  zelk::ValueMap index_block{{"number_of_shards", 1}};
  zelk::ValueMap settings{{"index", index_block}};
  zelk::ValueMap extra;
  // Options with the `zelk_` prefix carry index settings to merge into the create body and knn
  // search defaults.
  extra.set("zelk_index_settings", zelk::ValueMap{{"settings", settings}});
  extra.set("zelk_knn_search_defaults", zelk::ValueMap{{"num_candidates_multiplier", 4}});
  auto db = store(extra);
  // The configured multiplier is kept and `track_scores` true is added beside it.
  EXPECT_EQ(db->_knn_search_defaults(), Json::parse(R"({"num_candidates_multiplier": 4, "track_scores": true})"));
  EXPECT_EQ(db->_memories_sort(), zelk_memory::clients::mem0::sdk::DEFAULT_MEMORIES_SORT);
  auto creates = server_.requests();
  // The last request is the index creation. It shows the user's shard count merged with the
  // store's `refresh_interval` of `1s`, the vector dims taken from `embedding_model_dims`, and the
  // date format on `retrieved_at`.
  Json body = Json::parse(creates.back().body);
  EXPECT_EQ(body["settings"]["index"]["number_of_shards"], 1);
  EXPECT_EQ(body["settings"]["index"]["refresh_interval"], "1s");
  EXPECT_EQ(body["mappings"]["properties"]["vector"]["dims"], 3);
  EXPECT_EQ(body["mappings"]["properties"]["metadata"]["properties"]["retrieved_at"]["format"],
            "strict_date_optional_time||epoch_millis");

  // An unrecognised `zelk_` option is a validation error at construction.
  EXPECT_THROW(store({{"zelk_unknown", 1}}), zelk::ValidationError);
  EXPECT_THROW(ElasticsearchDB(store_settings({{"host", "localhost"}, {"port", 9200}})), zelk::ValueError);  // no scheme

  // Another process created the index between the existence check and the create: the store
  // goes on and repairs the date fields.
  server_.clear_requests();
  // The index already exists from the first store, but the existence check is made to answer 404,
  // so the store attempts a create it cannot win.
  server_.inject({.method = "HEAD", .path = "/mem", .status = 404});
  auto racer = store();
  auto requests = server_.requests();
  // Guards the indexed reads below. The create is the second request and the date mapping work
  // follows as the third.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[2].path, "/mem/_mapping");

  // A refused mapping read is a warning; the store is still built and usable.
  {
    zelk::testing::LogCapture logs;
    // The mapping read is refused with 403 `security_exception`.
    server_.inject({.method = "GET", .path = "/mem/_mapping", .status = 403, .error_type = "security_exception"});
    auto usable = store();
    // The exact warning, including the error's representation, is the only one logged.
    EXPECT_EQ(logs.messages("WARNING"),
              std::vector<std::string>{"Could not update Elasticsearch date mappings: AuthorizationException(403, "
                                       "'security_exception', 'fault injected by the test')"});
    // `list` returns a list of row lists, and the first holds the hits: none in this empty index.
    EXPECT_EQ(run(usable->list())[0].size(), 0u);
  }

  // An existing index lacking date fields gets them, nothing else.
  zelk::testing::ElasticsearchServer other({.periodic_refresh = false});
  es::Elasticsearch raw({.hosts = {other.base_url()}});
  // A second server gets an index whose metadata mapping has only `created_at` as a date, so the
  // store has two date fields to add.
  raw.indices().create("mem", {{"mappings", {{"properties", {{"metadata", {{"properties", {{"created_at", {{"type", "date"}}}}}}}}}}}});
  std::string url = other.base_url();
  ElasticsearchDB repaired(store_settings({{"host", url.substr(0, url.rfind(':'))}, {"port", std::stoll(url.substr(url.rfind(':') + 1))},
                            {"collection_name", "mem"}}));
  // The final request adds exactly `updated_at` and `retrieved_at` and leaves `created_at` alone.
  EXPECT_EQ(Json::parse(other.requests().back().body),
            Json::parse(R"({"properties": {"metadata": {"properties": {
              "updated_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"},
              "retrieved_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"}}}}})"));

  // reset on a missing index recreates it with the full layout.
  raw.indices().delete_("mem");
  // The index was removed behind the store's back, and `reset` rebuilds it with the vector field
  // as `dense_vector`.
  repaired.reset();
  EXPECT_EQ(other.mapping("mem").value()["properties"]["vector"]["type"], "dense_vector");
  repaired.create_col("side", 4);
  // Creating an existing collection again neither fails nor duplicates it.
  repaired.create_col("side", 4);  // exists: nothing
  EXPECT_EQ(repaired.list_cols(), (std::vector<std::string>{"mem", "side"}));
}

TEST_F(StoreFixture, InsertSearchListAndReads) {
  auto db = store();
  std::vector<std::vector<double>> vectors;
  std::vector<Json> payloads;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    // Vectors differ only in their second component, so every vector has a positive first
    // component like the query `{1, 0, 0}`.
    vectors.push_back({1.0, i * 0.1, 0.0});
    // Odd `i` is `u1` and even `i` is `u2`, 15 each. Seconds are zero-padded (`i` = 5 gives
    // `:05Z`), so string order matches time order.
    payloads.push_back({{"user_id", i % 2 ? "u1" : "u2"}, {"data", "memory number " + std::to_string(i)},
                        {"created_at", "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"}});
    names.push_back("m" + std::to_string(i));
  }
  auto rows = run(db->insert(vectors, payloads, names));
  ASSERT_EQ(rows.size(), 30u);

  auto found = run(db->search("q", {1, 0, 0}, std::nullopt, std::nullopt, 25));
  EXPECT_EQ(found.size(), 25u);  // more than the server's default of 10
  auto filtered = run(db->search("q", {1, 0, 0}, std::nullopt, Json{{"user_id", "u1"}}, 20));
  // Exactly the 15 odd-numbered memories belong to `u1`.
  EXPECT_EQ(filtered.size(), 15u);
  for (const auto& row : filtered) {
    EXPECT_EQ(row.payload["user_id"], "u1");
    // Stored vectors are stripped from returned payloads.
    EXPECT_FALSE(row.payload.contains("vector"));
    EXPECT_GT(row.score, 0.5);
  }
  Json knn_body = Json::parse(server_.requests().back().body);
  EXPECT_EQ(knn_body["size"], 20);
  // The knn request asks for 40 candidates, twice the requested size of 20.
  EXPECT_EQ(knn_body["knn"]["num_candidates"], 40);

  // Listing pages in the store's order, newest first; without a refresh nothing is lost.
  auto page1 = run(db->list(Json{{"user_id", "u2"}}, std::nullopt, 0, 10))[0];
  auto page2 = run(db->list(Json{{"user_id", "u2"}}, std::nullopt, 10, 10))[0];
  EXPECT_EQ(page1.size(), 10u);
  // `u2` has 15 rows, so the second page of 10 holds the remaining 5.
  EXPECT_EQ(page2.size(), 5u);
  // Newest first: the latest even-numbered memory is `m28`, created at second 28.
  EXPECT_EQ(page1.front().id, "m28");
  EXPECT_EQ(run(db->list(std::nullopt, 0))[0].size(), 0u);
  // An offset of 9995 plus 10 rows reaches past the server's result window, and the server's
  // refusal is raised, not swallowed.
  EXPECT_THROW(run(db->list(std::nullopt, 10, 9995)), es::BadRequestError);  // the result window

  auto one = run(db->get("m3"));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->payload["data"], "memory number 3");
  // A direct read has no search score and reports 1.0.
  EXPECT_EQ(one->score, 1.0);
  zelk::testing::LogCapture logs;
  EXPECT_FALSE(run(db->get("nope")).has_value());
  ASSERT_EQ(logs.messages("WARNING").size(), 1u);
  // A missing document gives no value and one warning; `rfind` at position 0 checks the message
  // prefix.
  EXPECT_EQ(logs.messages("WARNING")[0].rfind("Failed to read Elasticsearch document nope: NotFoundError(404", 0), 0u);

  run(db->delete_("m3"));
  EXPECT_FALSE(run(db->get("m3")).has_value());
  // Deleting an already deleted id raises `NotFoundError` instead of passing silently.
  EXPECT_THROW(run(db->delete_("m3")), es::NotFoundError);

  // Without ids, fresh ones: a second insert never overwrites the first.
  auto a = run(db->insert({{0, 1, 0}}));
  auto b = run(db->insert({{0, 0, 1}}));
  EXPECT_NE(a[0].id, b[0].id);
  // Generated ids are 36 characters long and differ per insert.
  EXPECT_EQ(a[0].id.size(), 36u);
  EXPECT_TRUE(server_.document("mem", a[0].id).has_value());

  // Refused documents raise before the refresh and are never reported as stored.
  for (auto bad : std::vector<std::pair<std::vector<double>, Json>>{{{1, 0}, Json::object()},
                                                                     {{0, 0, 0}, Json::object()},
                                                                     {{1, 1, 1}, {{"data", {{"x", 1}}}}}}) {
    server_.clear_requests();
    EXPECT_THROW(run(db->insert({{1, 0, 0}, bad.first}, std::vector<Json>{Json::object(), bad.second},
                            std::vector<std::string>{"fine", "broken"})),
                 zelk::RuntimeError);
    // The whole call raises, and no refresh is requested for the failed batch.
    for (const auto& request : server_.requests()) EXPECT_EQ(request.path.find("_refresh"), std::string::npos);
  }
  // Two ids for one vector is a `ValueError`.
  EXPECT_THROW(run(db->insert({{1, 0, 0}}, std::nullopt, std::vector<std::string>{"a", "b"})), zelk::ValueError);
  Json deep_metadata = Json::object();
  Json* level = &deep_metadata;
  // Builds metadata nested 2000 objects deep, which must be refused before any request reaches the
  // server.
  for (int i = 0; i < 2000; ++i) level = &((*level)["x"] = Json::object());
  server_.clear_requests();
  EXPECT_THROW(run(db->insert({{1, 0, 0}}, std::vector<Json>{std::move(deep_metadata)})), zelk::ValueError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(ElasticsearchStoreClient, HostAndCloudForms) {
  ElasticsearchDB host(store_settings({{"host", "https://es.example"}, {"port", 9243}, {"user", "u"}, {"password", "p"},
                        {"verify_certs", false}, {"use_ssl", true}, {"headers", zelk::ValueMap{{"X-A", "1"}}},
                        {"auto_create_index", false}}));
  // Host and port are joined into one node URL; user and password together give basic auth.
  EXPECT_EQ(host.client_options().hosts, std::vector<std::string>{"https://es.example:9243"});
  ASSERT_TRUE(host.client_options().basic_auth.has_value());
  EXPECT_FALSE(host.client_options().verify_certs);
  EXPECT_EQ(host.client_options().headers.get("X-A"), "1");
  ElasticsearchDB half(store_settings({{"host", "http://es"}, {"user", "u"}, {"auto_create_index", false}}));
  // A user without a password gives no basic auth; without a port the host URL is used as given.
  EXPECT_FALSE(half.client_options().basic_auth.has_value());
  EXPECT_EQ(half.client().node_url(), "http://es");
  ElasticsearchDB cloud(store_settings({{"cloud_id", "name:dXMtZWFzdC0xLmF3cy5mb3VuZC5pbzo5MjQzJGFiYyRkZWY="}, {"api_key", "k"},
                         {"host", "http://ignored"}, {"user", "u"}, {"password", "p"}, {"auto_create_index", false}}));
  // With a cloud id, host, user and password are ignored and only the API key authenticates.
  EXPECT_TRUE(cloud.client_options().hosts.empty());
  EXPECT_FALSE(cloud.client_options().basic_auth.has_value());
  EXPECT_EQ(cloud.client_options().api_key, "k");
  // The node URL comes from the cloud id, not from the ignored host.
  EXPECT_EQ(cloud.client().node_url(), "https://abc.us-east-1.aws.found.io:9243");
  // A host without a scheme is a `ValueError`; with neither host nor cloud id, settings validation
  // fails.
  EXPECT_THROW(ElasticsearchDB(store_settings({{"host", "es.example"}, {"port", 9200}, {"auto_create_index", false}})), zelk::ValueError);
  EXPECT_THROW(ElasticsearchDB(store_settings({{"port", 9200}})), zelk::ValidationError);

  // The engine finds the store by its class path and reads its capabilities.
  auto cls = zelk::mem0::load_class(zelk_memory::clients::mem0::sdk::ELASTICSEARCH_DB_CLASS_PATH);
  auto built = cls->vector_store({{"host", "http://es"}, {"auto_create_index", false}});
  EXPECT_EQ(built->type_name(), "ElasticsearchDB");
  const zelk::mem0::StoreCaps caps = built->caps();
  // The capabilities report counting by `top_k`, listing with offsets, batch deletes and batch
  // retrieval touches.
  EXPECT_EQ(caps.count, zelk::mem0::CountName::TOP_K);
  EXPECT_TRUE(caps.list_offset);
  EXPECT_TRUE(caps.delete_many);
  EXPECT_TRUE(caps.touch_retrieved_at_many);
}

TEST_F(StoreFixture, KnnDebugLineHidesKeywordText) {
  auto db = store();
  // The single document's data holds the words Secret and Tea, which the keyword filters below
  // look for.
  run(db->insert({{1, 0, 0}}, std::vector<Json>{{{"data", "Secret Tea recipe"}, {"user_id", "u1"}}}, std::vector<std::string>{"a"}));
  zelk::testing::LogCapture logs;
  auto rows = run(db->search("q", {1, 0, 0}, std::nullopt,
                         Json{{"user_id", "u1"}, {"keywords", {{"in", {"secret tea"}}}}}, 3));
  EXPECT_EQ(ids(rows), std::vector<std::string>{});  // one pattern spans two words
  // Matching is case-insensitive and any one `in` value suffices: `SECRET` matches though `coffee`
  // does not.
  rows = run(db->search("q", {1, 0, 0}, std::nullopt, Json{{"user_id", "u1"}, {"keywords", {{"in", {"SECRET", "coffee"}}}}}, 3));
  EXPECT_EQ(ids(rows), std::vector<std::string>{"a"});
  auto debug = logs.messages("DEBUG");
  // One debug line per search. The second starts with the knn filter and still shows the user id,
  // while no keyword text appears in either line in any case.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[1].rfind("Elasticsearch KNN filter: {\"bool\": {\"must\": [", 0), 0u) << debug[1];
  EXPECT_NE(debug[1].find("u1"), std::string::npos);
  for (const std::string& line : debug) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST_F(StoreFixture, ScoresOfZeroStay) {
  auto db = store({{"custom_search_query", std::make_shared<zelk::mem0::CustomSearchQuery>(
                                               [](const std::vector<double>&, std::int64_t, const std::optional<Json>&) {
                                                 // The custom query ignores vector, limit and filters
                                                 // and matches every document, so the rewritten hits
                                                 // decide the result.
                                                 return Json{{"query", {{"match_all", Json::object()}}}};
                                               })}});
  run(db->insert({{1, 0, 0}}, std::nullopt, std::vector<std::string>{"x"}));
  server_.inject({.path = "/mem/_search", .rewrite = [](Json body) {
    // Three hits: one scored 0, one with a null score, and one with no score or source at all.
    body["hits"]["hits"] = Json::array({{{"_id", "x"}, {"_score", 0}}, {{"_id", "y"}, {"_score", nullptr}}, {{"_id", "z"}}});
    return body;
  }});
  auto rows = run(db->search("q", {1, 0, 0}));
  ASSERT_EQ(rows.size(), 3u);
  // A real score of 0 is kept, while a null or missing score becomes 1.0, and a hit without source
  // has an empty payload.
  EXPECT_EQ(rows[0].score, 0.0);
  EXPECT_EQ(rows[1].score, 1.0);
  EXPECT_EQ(rows[2].score, 1.0);
  EXPECT_EQ(rows[2].payload, Json::object());
}

TEST_F(StoreFixture, AnswersLongerThanAskedAreRefused) {
  auto db = store();
  run(db->insert({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, std::nullopt, std::vector<std::string>{"a", "b", "c"}));
  // A listing page or a search answer with one hit more than the request's size.
  auto one_more = [](Json body) {
    // Appends a copy of the first hit, so the answer holds one hit more than the request's size.
    body["hits"]["hits"].push_back(body["hits"]["hits"][0]);
    return body;
  };
  server_.inject({.path = "/mem/_search", .rewrite = one_more});
  // Each injection is used up by one request, as the final unaltered list shows; both the list and
  // the search refuse the oversized answer.
  EXPECT_THROW(run(db->list(std::nullopt, 2, 0)), es::SerializationError);
  server_.inject({.path = "/mem/_search", .rewrite = one_more});
  EXPECT_THROW(run(db->search("q", {1, 0, 0}, std::nullopt, std::nullopt, 2)), es::SerializationError);
  EXPECT_EQ(run(db->list(std::nullopt, 2, 0))[0].size(), 2u);
}

TEST_F(StoreFixture, ScriptedUpdateAndTouchKeepRetrievedAtForward) {
  auto db = store();
  run(db->insert({{1, 0, 0}, {0, 1, 0}}, std::vector<Json>{{{"data", "a"}, {"retrieved_at", "2024-05-01T10:00:00.000Z"}}, {{"data", "b"}}},
             std::vector<std::string>{"a", "b"}));
  // Repeats, the empty id and the unknown `ghost` are dropped. `a` keeps its later 10:00 instant,
  // while `b`, which had none, takes 09:00.
  EXPECT_EQ(run(db->touch_retrieved_at_many({"a", "b", "a", "", "ghost"}, "2024-05-01T09:00:00Z")), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(server_.document("mem", "b").value()["metadata"]["retrieved_at"], "2024-05-01T09:00:00Z");
  // A later instant does move `a` forward.
  run(db->touch_retrieved_at_many({"a"}, "2024-05-01T12:00:00.000Z"));
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], "2024-05-01T12:00:00.000Z");

  // An update whose payload is older or lacks the entry keeps the stored instant.
  run(db->update("a", std::vector<double>{0, 0, 1}, Json{{"data", "a2"}, {"retrieved_at", "2024-01-01T00:00:00+00:00"}}));
  Json a = server_.document("mem", "a").value();
  // Metadata is replaced by the new payload, but the older `retrieved_at` in it loses to the
  // stored 12:00 value.
  EXPECT_EQ(a["metadata"], Json({{"data", "a2"}, {"retrieved_at", "2024-05-01T12:00:00.000Z"}}));
  EXPECT_EQ(a["vector"], Json({0, 0, 1}));
  // With no vector the stored vector stays, and a newer instant in the payload wins.
  run(db->update("a", std::nullopt, Json{{"data", "a3"}, {"retrieved_at", "2024-06-01T00:00:00+00:00"}}));
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], "2024-06-01T00:00:00+00:00");
  EXPECT_THROW(run(db->update("ghost", std::nullopt, Json::object())), es::NotFoundError);
  // An empty id list gives an empty set without error.
  EXPECT_TRUE(run(db->touch_retrieved_at_many({}, "2024-05-01T09:00:00Z")).empty());

  zelk::testing::LogCapture logs;
  server_.force_bulk_item_status("b", 409);
  // The 409 item is left out of the result and logged as a warning, while `a` still counts.
  EXPECT_EQ(run(db->touch_retrieved_at_many({"a", "b"}, "2024-07-01T00:00:00Z")), (std::set<std::string>{"a"}));
  EXPECT_TRUE(logs.contains("WARNING", "Elasticsearch retrieval touch failed: vector_id=b status=409 error=version_conflict_engine_exception"));
  server_.inject({.path = "/_bulk", .rewrite = [](Json body) { std::swap(body["items"][0], body["items"][1]); return body; }});
  // Items out of request order are refused, as with bulk deletes.
  EXPECT_THROW(run(db->touch_retrieved_at_many({"a", "b"}, "2024-07-01T00:00:00Z")), zelk::ValueError);
}

TEST_F(StoreFixture, DeleteManyBatchesAndPartialFailures) {
  auto db = store();
  std::vector<std::vector<double>> vectors;
  std::vector<std::string> names;
  for (int i = 0; i < 1600; ++i) {
    vectors.push_back({1.0, static_cast<double>(i), 1.0});
    names.push_back("d" + std::to_string(i));
  }
  run(db->insert(vectors, std::nullopt, names));
  // A list of only empty ids yields nothing deleted.
  EXPECT_TRUE(run(db->delete_many({"", ""})).empty());

  server_.clear_requests();
  server_.force_bulk_item_status("d1", 409);
  // Ids `d0` to `d500` make 501, and the repeated `d0` is dropped. With `d1` forced to conflict,
  // 500 are deleted in batches of 500 and 1.
  std::vector<std::string> first(names.begin(), names.begin() + 501);
  first.push_back("d0");
  auto deleted = run(db->delete_many(first));
  EXPECT_EQ(deleted.size(), 500u);
  EXPECT_FALSE(deleted.contains("d1"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);  // 500 and 1
  // Deletes are made visible before the call returns.
  EXPECT_EQ(requests[0].query_value("refresh"), "wait_for");

  // Three batches, the second fails: the first is reported, the second is ambiguous, the third
  // is never sent.
  std::vector<std::string> rest(names.begin() + 501, names.end());
  // `d1` still exists after its failed delete. With `d501`…`d1599` that makes 1100 ids, sent in
  // batches of 500, 500 and 100.
  rest.insert(rest.begin(), "d1");
  server_.clear_requests();
  // The second bulk request is executed by the server but its answer is dropped, so the client
  // sees a transport failure.
  server_.inject({.method = "POST", .path = "/_bulk", .nth = 2, .drop = true, .execute = true});
  try {
    run(db->delete_many(rest));
    FAIL() << "no error";
  } catch (const PartialBulkDeleteError& error) {
    EXPECT_EQ(error.message(), "Elasticsearch bulk delete batch 2 did not return a trustworthy response");
    EXPECT_EQ(error.successful_ids().size(), 500u);
    // The first batch, including `d1`, succeeded, and the second batch starting at `d1000` is
    // ambiguous.
    EXPECT_TRUE(error.successful_ids().contains("d1"));
    ASSERT_EQ(error.ambiguous_ids().size(), 500u);
    EXPECT_EQ(error.ambiguous_ids().front(), "d1000");
    try {
      // The transport failure is kept as the nested cause.
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no cause";
    } catch (const es::TransportError&) {
    }
  }
  // The third batch is never sent.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
