// The Elasticsearch client against the loopback test server: wire forms, errors, and the
// server's refusals that keep the library honest.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>

#include <zelk/elasticsearch/client.hpp>
#include <zelk/elasticsearch/helpers.hpp>
#include "clients/mem0/sdk/detail/elasticsearch_scripts.hpp"
#include <zelk_testing/elasticsearch_server.hpp>

namespace {

namespace es = zelk::elasticsearch;
using zelk::Json;
using zelk::testing::ElasticsearchServer;

Json memory_index_body(int dims) {
  return Json::parse(R"({"settings": {"index": {"number_of_replicas": 1, "number_of_shards": 5, "refresh_interval": "1s"}},
    "mappings": {"properties": {"text": {"type": "text"},
      "vector": {"type": "dense_vector", "dims": )" + std::to_string(dims) + R"(, "index": true, "similarity": "cosine"},
      "metadata": {"type": "object", "properties": {"user_id": {"type": "keyword"}, "role": {"type": "keyword"},
        "created_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"},
        "updated_at": {"type": "date", "format": "strict_date_optional_time||epoch_millis"}}}}}})");
}

template <class E, class F>
E expect_error(F&& fn) {
  try {
    fn();
  } catch (const E& error) {
    return error;
  }
  ADD_FAILURE() << "expected error not raised";
  throw std::runtime_error("no error");
}

class EsFixture : public ::testing::Test {
 protected:
  ElasticsearchServer server_{{.periodic_refresh = false}};
  es::Elasticsearch client_{{.hosts = {server_.base_url()}}};

  void index_docs(const std::vector<Json>& actions) { es::helpers::bulk(client_, actions); }
  Json doc(const std::string& id, std::vector<double> vector, Json metadata) {
    return {{"_index", "mem"}, {"_id", id}, {"_source", {{"vector", vector}, {"metadata", metadata}}}};
  }
};

TEST(ElasticsearchClient, HostAndCloudForms) {
  for (const char* bad : {"localhost:9200", "127.0.0.1", "ftp://x:1", "http://", "http://:9200", "http://h:99999",
                          "http://user:pw@h:9200"}) {
    EXPECT_THROW(es::Elasticsearch({.hosts = {bad}}), zelk::ValueError) << bad;
  }
  EXPECT_THROW(es::Elasticsearch({.hosts = {}}), zelk::ValueError);
  EXPECT_EQ(es::Elasticsearch({.hosts = {"https://es.example:9243/"}}).node_url(), "https://es.example:9243");

  // "name:" + base64("us-east-1.aws.found.io:9243$abc$def")
  EXPECT_EQ(es::cloud_id_to_url("name:dXMtZWFzdC0xLmF3cy5mb3VuZC5pbzo5MjQzJGFiYyRkZWY="),
            "https://abc.us-east-1.aws.found.io:9243");
  // Without a port: 443, left implicit.
  EXPECT_EQ(es::cloud_id_to_url("x:dXMtZWFzdC0xLmF3cy5mb3VuZC5pbyRhYmMkZGVm"), "https://abc.us-east-1.aws.found.io");
  for (const char* bad : {"name:", "name:!!!", "name:bm9kb2xsYXI=", "name:JGFiYw=="}) {
    EXPECT_THROW(es::cloud_id_to_url(bad), zelk::ValueError) << bad;
  }
}

TEST(ElasticsearchClient, AuthHeadersAndErrors) {
  ElasticsearchServer secured({.periodic_refresh = false, .username = "elastic", .password = "s3cret"});
  es::Elasticsearch anonymous({.hosts = {secured.base_url()}});
  auto denied = expect_error<es::AuthenticationException>([&] { anonymous.indices().get_alias(); });
  EXPECT_EQ(denied.status(), 401);
  EXPECT_EQ(denied.error_type(), "security_exception");

  es::Elasticsearch client({.hosts = {secured.base_url()},
                            .basic_auth = es::BasicAuth{"elastic", "s3cret"},
                            .headers = {{"X-Opaque-Id", "trace-1"}}});
  client.indices().create("mem", memory_index_body(3));
  auto requests = secured.requests();
  EXPECT_EQ(requests.back().headers.get("Authorization"), "Basic ZWxhc3RpYzpzM2NyZXQ=");
  EXPECT_EQ(requests.back().headers.get("X-Opaque-Id"), "trace-1");
  EXPECT_EQ(requests.back().headers.get("Content-Type"), "application/json");

  auto exists = expect_error<es::BadRequestError>([&] { client.indices().create("mem", memory_index_body(3)); });
  EXPECT_EQ(exists.error_type(), "resource_already_exists_exception");
  auto missing = expect_error<es::NotFoundError>([&] { client.indices().get_mapping("nope"); });
  EXPECT_EQ(missing.error_type(), "index_not_found_exception");
  EXPECT_EQ(missing.body()["error"]["index"], "nope");
  EXPECT_STREQ(missing.what(), "NotFoundError(404, 'index_not_found_exception', 'no such index [nope]')");
  EXPECT_FALSE(client.indices().exists("nope"));
  EXPECT_TRUE(client.indices().exists("mem"));

  // A missing document: 404 with {"found": false}, still an ApiError of the not-found kind.
  auto no_doc = expect_error<es::NotFoundError>([&] { client.get("mem", "a/b?c"); });
  EXPECT_EQ(no_doc.body()["found"], false);
  EXPECT_EQ(no_doc.body()["_id"], "a/b?c");  // the id travelled as one encoded segment
}

TEST(ElasticsearchClient, TransportFailuresAndMalformedAnswers) {
  ElasticsearchServer server({.periodic_refresh = false});
  es::Elasticsearch client({.hosts = {server.base_url()}, .request_timeout = 0.2});
  server.inject({.method = "GET", .path = "/_alias", .drop = true});
  EXPECT_THROW(client.indices().get_alias(), es::ConnectionError);
  server.inject({.path = "/_alias", .delay_seconds = 1.0});
  EXPECT_THROW(client.indices().get_alias(), es::ConnectionTimeout);
  server.inject({.path = "/_alias", .status = 503, .error_type = "unavailable"});
  auto failed = expect_error<es::ApiError>([&] { client.indices().get_alias(); });
  EXPECT_EQ(failed.status(), 503);
  EXPECT_EQ(failed.error_type(), "unavailable");
  server.http().inject({.status = 200, .body = std::string(100000, '[')});
  EXPECT_THROW(client.indices().get_alias(), es::SerializationError);
  server.http().inject({.status = 200, .body = "not json"});
  EXPECT_THROW(client.indices().get_alias(), es::SerializationError);
  // Nothing of that broke the client.
  EXPECT_TRUE(client.indices().get_alias().body.is_object());

  // A dead port: refused.
  es::Elasticsearch dead({.hosts = {"http://127.0.0.1:1"}});
  EXPECT_THROW(dead.indices().exists("x"), es::ConnectionError);
}

TEST_F(EsFixture, ASearchAnswerHoldingMoreHitsThanItsSizeIsRefused) {
  std::vector<Json> actions;
  for (int i = 0; i < 12; ++i) actions.push_back(doc("d" + std::to_string(i), {1, 0, 0}, {{"user_id", "u"}}));
  index_docs(actions);
  client_.indices().refresh("mem");
  // The answer's hits, padded or cut to `served` copies of its first one.
  auto serve = [](std::size_t served) {
    return [served](Json body) {
      Json hit = body["hits"]["hits"][0];
      body["hits"]["hits"] = Json::array();
      for (std::size_t i = 0; i < served; ++i) body["hits"]["hits"].push_back(hit);
      return body;
    };
  };
  struct Case {
    Json body;
    std::size_t served;
    std::string refusal;  // "" when the answer is read
  };
  const std::vector<Case> cases = {
      {{{"size", 2}}, 3, "the list at hits.hits holds more than 2 entries"},
      {{{"size", 2}}, 2, ""},
      {Json::object(), 11, "the list at hits.hits holds more than 10 entries"},  // 10 when no size is given
      {Json::object(), 10, ""},
      {{{"size", 0}}, 1, "holds more than 0 entries"},
  };
  for (const Case& c : cases) {
    server_.inject({.path = "/mem/_search", .rewrite = serve(c.served)});
    if (c.refusal.empty()) {
      EXPECT_EQ(client_.search("mem", c.body).body["hits"]["hits"].size(), c.served) << c.body;
      continue;
    }
    auto error = expect_error<es::SerializationError>([&] { client_.search("mem", c.body); });
    EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
  }
  // The search of a point in time is read the same way.
  const std::string pit = client_.open_point_in_time("mem", "1m").body["id"];
  server_.inject({.method = "POST", .path = "/_search", .rewrite = serve(4)});
  EXPECT_THROW(client_.search({{"size", 3}, {"pit", {{"id", pit}}}}), es::SerializationError);
  EXPECT_EQ(client_.search({{"size", 3}, {"pit", {{"id", pit}}}}).body["hits"]["hits"].size(), 3u);
}

// A thread without a running loop sends its requests itself and keeps its connection for its
// next call; a coroutine's thread, whose loop is busy with the caller, still gets its answer.
TEST_F(EsFixture, EachThreadKeepsItsConnectionAndARunningLoopStillGetsAnswers) {
  client_.indices().create("mem", memory_index_body(3));
  EXPECT_TRUE(client_.indices().exists("mem"));
  std::thread worker([this] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(client_.indices().exists("mem"));
  });
  worker.join();
  EXPECT_EQ(server_.http().connection_count(), 2u);

  zelk::aio::EventLoop loop;
  auto from_loop = [this]() -> zelk::aio::Task<bool> { co_return client_.indices().exists("mem"); };
  EXPECT_TRUE(loop.run_until_complete(from_loop()));
  loop.close();
}

TEST_F(EsFixture, BulkHelperRefusesFailedItems) {
  client_.indices().create("mem", memory_index_body(3));
  index_docs({doc("a", {1, 0, 0}, {{"user_id", "u"}, {"data", "green tea"}})});

  struct Case {
    const char* name;
    Json action;
    std::string type;
  };
  std::vector<Case> cases = {
      {"wrong dims", doc("b", {1, 0}, Json::object()), "document_parsing_exception"},
      {"zero vector", doc("c", {0, 0, 0}, Json::object()), "document_parsing_exception"},
      {"type clash", doc("d", {0, 1, 0}, {{"data", {{"nested", 1}}}}), "document_parsing_exception"},
      {"bad date", doc("e", {0, 1, 0}, {{"created_at", "yesterday"}}), "document_parsing_exception"},
      {"object as keyword", doc("f", {0, 1, 0}, {{"user_id", {{"x", 1}}}}), "document_parsing_exception"},
  };
  for (const Case& c : cases) {
    auto error = expect_error<es::helpers::BulkIndexError>(
        [&] { es::helpers::bulk(client_, {doc("ok-" + std::string(c.name), {0, 0, 1}, Json::object()), c.action}); });
    ASSERT_EQ(error.errors().size(), 1u) << c.name;
    EXPECT_EQ(error.errors()[0]["index"]["error"]["type"], c.type) << c.name;
    EXPECT_NE(std::string(error.what()).find(c.action["_id"].get<std::string>()), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.type), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("tea"), std::string::npos);
  }
  auto zero = server_.document("mem", "c");
  EXPECT_FALSE(zero.has_value());

  // Malformed answers are refused too, whatever the items say.
  std::vector<std::function<Json(Json)>> rewrites = {
      [](Json) { return Json::array(); },
      [](Json b) { b["items"].erase(b["items"].size() - 1); return b; },
      [](Json b) { b["items"][0]["index"]["status"] = true; return b; },
      [](Json b) { b["items"][0]["index"].erase("status"); return b; },
      [](Json b) { std::swap(b["items"][0], b["items"][1]); return b; },
  };
  for (auto& rewrite : rewrites) {
    server_.inject({.method = "POST", .path = "/_bulk", .rewrite = rewrite});
    EXPECT_THROW(es::helpers::bulk(client_, {doc("x1", {1, 1, 0}, Json::object()), doc("x2", {1, 1, 1}, Json::object())}),
                 es::helpers::BulkIndexError);
  }
}

TEST_F(EsFixture, RefreshVisibilityAndDynamicMapping) {
  client_.indices().create("mem", memory_index_body(3));
  index_docs({doc("a", {1, 0, 0}, {{"data", "Green Tea lover"}, {"score", 3}, {"when", "2024-05-01T10:00:00Z"}, {"flag", true}})});
  Json match_all = {{"query", {{"match_all", Json::object()}}}};
  EXPECT_EQ(client_.search("mem", match_all).body["hits"]["hits"].size(), 0u);  // not refreshed yet
  EXPECT_EQ(client_.get("mem", "a").body["_source"]["metadata"]["score"], 3);  // GET is real-time
  client_.indices().refresh("mem");
  EXPECT_EQ(client_.search("mem", match_all).body["hits"]["hits"].size(), 1u);

  Json properties = server_.mapping("mem").value()["properties"]["metadata"]["properties"];
  EXPECT_EQ(properties["data"]["type"], "text");
  EXPECT_EQ(properties["data"]["fields"]["keyword"]["type"], "keyword");
  EXPECT_EQ(properties["score"]["type"], "long");
  EXPECT_EQ(properties["when"]["type"], "date");
  EXPECT_EQ(properties["flag"]["type"], "boolean");

  // A later document whose value clashes with the established type fails alone.
  auto clash = expect_error<es::helpers::BulkIndexError>(
      [&] { index_docs({doc("b", {0, 1, 0}, {{"score", "high"}}), doc("c", {0, 0, 1}, {{"score", 4}})}); });
  EXPECT_EQ(clash.errors().size(), 1u);
  EXPECT_TRUE(server_.document("mem", "c").has_value());

  // refresh=wait_for makes a single write searchable when the call returns.
  client_.delete_("mem", "a", "wait_for");
  client_.indices().refresh("mem");
  index_docs({doc("z", {1, 1, 1}, Json::object())});
  client_.update("mem", "z", {{"doc", {{"metadata", {{"user_id", "u9"}}}}}}, "wait_for");
  Json by_user = {{"query", {{"term", {{"metadata.user_id", "u9"}}}}}};
  EXPECT_EQ(client_.search("mem", by_user).body["hits"]["hits"].size(), 1u);
}

TEST_F(EsFixture, QueryDialect) {
  client_.indices().create("mem", memory_index_body(3));
  index_docs({doc("1", {1, 0, 0}, {{"user_id", "alice"}, {"role", "user"}, {"data", "Likes green tea"}, {"created_at", "2024-01-02T00:00:00+02:00"}}),
              doc("2", {0, 1, 0}, {{"user_id", "bob"}, {"role", "assistant"}, {"data", "Dislikes coffee"}, {"created_at", 1704153600000}}),
              doc("3", {0, 0, 1}, {{"user_id", "Alice"}, {"data", "tea time"}, {"created_at", "2024-01-03"}})});
  client_.indices().refresh("mem");
  auto ids = [&](Json query) {
    std::vector<std::string> out;
    Json body = client_.search("mem", {{"query", query}}).body;
    for (const Json& hit : body["hits"]["hits"]) out.push_back(hit["_id"]);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* q;
    V expected;
  };
  std::vector<Case> cases = {
      {R"({"term": {"metadata.user_id": "alice"}})", {"1"}},
      {R"({"term": {"metadata.user_id.keyword": "alice"}})", {}},  // no such sub-field: no match, no error
      {R"({"term": {"metadata.data": "tea"}})", {"1", "3"}},        // one analysed token
      {R"({"term": {"metadata.data": "Tea"}})", {}},                 // terms are not analysed
      {R"({"term": {"metadata.data.keyword": "tea time"}})", {"3"}},
      {R"({"terms": {"metadata.role": ["user", "assistant"]}})", {"1", "2"}},
      {R"({"wildcard": {"metadata.data": "*green tea*"}})", {}},     // spans tokens
      {R"({"wildcard": {"metadata.data": "Gr*"}})", {}},             // case-sensitive on tokens
      {R"({"wildcard": {"metadata.data": {"value": "*GREEN*", "case_insensitive": true}}})", {"1"}},
      {R"({"wildcard": {"metadata.user_id": {"value": "a*", "case_insensitive": true}}})", {"1", "3"}},
      {R"({"range": {"metadata.created_at": {"gte": "2024-01-02T00:00:00Z", "lt": "2024-01-03"}}})", {"2"}},
      {R"({"range": {"metadata.created_at": {"lte": 1704146400000}}})", {"1"}},
      {R"({"bool": {"should": [{"term": {"metadata.user_id": "bob"}}, {"term": {"metadata.user_id": "Alice"}}], "minimum_should_match": 1}})", {"2", "3"}},
      {R"({"bool": {"must_not": {"term": {"metadata.role": "user"}}}})", {"2", "3"}},
      {R"({"bool": {"must": [{"exists": {"field": "metadata.role"}}], "should": [{"term": {"metadata.role": "x"}}]}})", {"1", "2"}},
      {R"({"bool": {"filter": [{"ids": {"values": ["3", "1"]}}]}})", {"1", "3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(Json::parse(c.q)), c.expected) << c.q;

  for (const char* bad : {R"({"term": {"metadata.user_id": null}})", R"({"terms": {"metadata.role": "user"}})",
                          R"({"match_phrase": {"metadata.data": "x"}})", R"({"bool": {"must": [], "nope": 1}})"}) {
    auto error = expect_error<es::BadRequestError>([&] { ids(Json::parse(bad)); });
    EXPECT_EQ(error.error_type(), "parsing_exception") << bad;
  }
}

TEST_F(EsFixture, KnnSortAndWindowRules) {
  client_.indices().create("mem", memory_index_body(2));
  std::vector<Json> docs;
  for (int i = 0; i < 15; ++i) {
    Json metadata = {{"user_id", "u"}, {"data", "memory " + std::to_string(i)}};
    if (i % 3 != 0) metadata["updated_at"] = "2024-01-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1) + "T00:00:00Z";
    docs.push_back(doc("d" + std::to_string(i), {1.0, static_cast<double>(i)}, metadata));
  }
  index_docs(docs);
  client_.indices().refresh("mem");
  Json knn = {{"field", "vector"}, {"query_vector", {1.0, 0.0}}, {"k", 12}, {"num_candidates", 24}};

  Json no_size = client_.search("mem", {{"knn", knn}}).body;
  EXPECT_EQ(no_size["hits"]["hits"].size(), 10u);  // size defaults to 10
  EXPECT_EQ(no_size["hits"]["total"]["value"], 12);
  EXPECT_EQ(no_size["hits"]["hits"][0]["_id"], "d0");
  EXPECT_DOUBLE_EQ(no_size["hits"]["hits"][0]["_score"].get<double>(), 1.0);  // (1 + cos 0) / 2

  Json sorted = client_.search("mem", {{"knn", knn}, {"sort", {{{"metadata.updated_at", {{"order", "desc"}, {"missing", "_last"}}}}}}, {"size", 12}}).body;
  ASSERT_EQ(sorted["hits"]["hits"].size(), 12u);
  EXPECT_EQ(sorted["hits"]["hits"][0]["_id"], "d11");
  EXPECT_TRUE(sorted["hits"]["hits"][0]["_score"].is_null());  // no track_scores
  EXPECT_EQ(sorted["hits"]["hits"][0]["sort"][0], 1705017600000);  // 2024-01-12
  EXPECT_EQ(sorted["hits"]["hits"][11]["sort"][0], std::numeric_limits<std::int64_t>::min());
  Json tracked = client_.search("mem", {{"knn", knn}, {"sort", {{{"metadata.updated_at", "desc"}}}}, {"track_scores", true}}).body;
  EXPECT_TRUE(tracked["hits"]["hits"][0]["_score"].is_number());

  struct Refusal {
    Json body;
    std::string type;
    std::string reason_part;
  };
  auto knn_with = [&](const char* key, Json value) {
    Json k = knn;
    k[key] = value;
    return Json{{"knn", k}};
  };
  std::vector<Refusal> refusals = {
      {knn_with("k", 0), "illegal_argument_exception", "[k] must be greater than 0"},
      {knn_with("num_candidates", 5), "illegal_argument_exception", "[num_candidates] cannot be less than [k]"},
      {knn_with("num_candidates", 10001), "illegal_argument_exception", "[num_candidates] cannot exceed [10000]"},
      {knn_with("query_vector", {1, 2, 3}), "search_phase_execution_exception", "different number of dimensions [3]"},
      {{{"query", {{"match_all", Json::object()}}}, {"sort", {{{"metadata.nope", "desc"}}}}}, "search_phase_execution_exception", "No mapping found for [metadata.nope]"},
      {{{"sort", {{{"metadata.data", "asc"}}}}}, "search_phase_execution_exception", "Text fields are not optimised"},
      {{{"sort", {"_id"}}}, "search_phase_execution_exception", "Fielddata access on the _id field is disallowed"},
      {{{"from", 9995}, {"size", 6}}, "search_phase_execution_exception", "Result window is too large"},
  };
  for (const Refusal& r : refusals) {
    auto error = expect_error<es::BadRequestError>([&] { client_.search("mem", r.body); });
    EXPECT_EQ(error.error_type(), r.type) << r.body;
    EXPECT_NE(error.body().dump().find(r.reason_part), std::string::npos) << error.body();
  }
  // unmapped_type makes the field count as missing instead.
  Json unmapped = {{"sort", {{{"metadata.nope", {{"order", "desc"}, {"unmapped_type", "date"}}}}}}, {"size", 1}};
  EXPECT_EQ(client_.search("mem", unmapped).body["hits"]["hits"].size(), 1u);

  // An index auto-created by a write has no dense_vector: kNN fails for good.
  es::helpers::bulk(client_, {{{"_index", "auto"}, {"_id", "x"}, {"_source", {{"vector", {1, 2}}}}}});
  client_.indices().refresh("auto");
  auto broken = expect_error<es::BadRequestError>([&] { client_.search("auto", {{"knn", knn}}); });
  EXPECT_NE(broken.body().dump().find("[knn] queries are only supported on [dense_vector] fields"), std::string::npos);
}

TEST_F(EsFixture, ScriptsAndBulkOutcomes) {
  namespace scripts = zelk_memory::clients::mem0::sdk::detail;
  client_.indices().create("mem", memory_index_body(2));
  index_docs({doc("a", {1, 0}, {{"retrieved_at", "2024-05-01T10:00:00.000Z"}}),
              {{"_index", "mem"}, {"_id", "bare"}, {"_source", {{"vector", {0, 1}}}}}});
  auto touch = [&](const std::string& id, const std::string& value) {
    return Json{{{"update", {{"_index", "mem"}, {"_id", id}, {"retry_on_conflict", 3}}}},
                {{"script", {{"lang", "painless"}, {"source", scripts::RETRIEVED_AT_SCRIPT}, {"params", {{"key", "retrieved_at"}, {"value", value}}}}}}};
  };
  auto touched = [&](std::string a, std::string value) {
    std::vector<Json> ops;
    for (const Json& line : touch(a, value)) ops.push_back(line);
    return client_.bulk(ops, "false").body;
  };
  EXPECT_EQ(touched("a", "2024-05-01T09:00:00Z")["items"][0]["update"]["status"], 200);
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], "2024-05-01T10:00:00.000Z");
  touched("a", "2024-05-01T12:00:00+02:00");  // the same instant: overwritten
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], "2024-05-01T12:00:00+02:00");
  touched("bare", "2024-05-01T09:00:00Z");
  EXPECT_EQ(server_.document("mem", "bare").value()["metadata"], Json({{"retrieved_at", "2024-05-01T09:00:00Z"}}));
  Json missing = touched("ghost", "2024-05-01T09:00:00Z");
  EXPECT_EQ(missing["items"][0]["update"]["status"], 404);
  EXPECT_EQ(missing["items"][0]["update"]["error"]["type"], "document_missing_exception");
  EXPECT_EQ(missing["errors"], true);

  // Any other script is refused, on both roads.
  Json other = {{"script", {{"lang", "painless"}, {"source", "ctx._source.x = 1"}}}};
  auto refused = expect_error<es::BadRequestError>([&] { client_.update("mem", "a", other, "wait_for", 3); });
  EXPECT_EQ(refused.error_type(), "illegal_argument_exception");
  EXPECT_EQ(refused.body()["error"]["caused_by"]["type"], "script_exception");
  EXPECT_EQ(client_.bulk({{{"update", {{"_index", "mem"}, {"_id", "a"}}}}, other}).body["items"][0]["update"]["status"], 400);

  // Deletes: found, not found (no error object), forced statuses, conditional.
  server_.force_bulk_item_status("bare", 409);
  Json deletes = client_.bulk({{{"delete", {{"_index", "mem"}, {"_id", "a"}}}}, {{"delete", {{"_index", "mem"}, {"_id", "gone"}}}},
                              {{"delete", {{"_index", "mem"}, {"_id", "bare"}}}}},
                             "wait_for").body;
  EXPECT_EQ(deletes["items"][0]["delete"]["result"], "deleted");
  EXPECT_EQ(deletes["items"][1]["delete"]["status"], 404);
  EXPECT_EQ(deletes["items"][1]["delete"]["result"], "not_found");
  EXPECT_FALSE(deletes["items"][1]["delete"].contains("error"));
  EXPECT_EQ(deletes["items"][2]["delete"]["status"], 409);
  EXPECT_TRUE(server_.document("mem", "bare").has_value());

  // The bulk body must end with a line feed and name known actions.
  auto unterminated = expect_error<es::BadRequestError>([&] {
    client_.perform_request({.method = "POST", .path = "/_bulk", .body = R"({"delete": {"_index": "mem", "_id": "x"}})",
                            .content_type = "application/x-ndjson"});
  });
  EXPECT_EQ(unterminated.error_type(), "illegal_argument_exception");
  EXPECT_THROW(client_.bulk({{{"upsert", {{"_index", "mem"}}}}}), es::BadRequestError);
  auto wrong_type = expect_error<es::ApiError>([&] {
    client_.perform_request({.method = "POST", .path = "/mem/_search", .body = "{}", .content_type = "text/plain"});
  });
  EXPECT_EQ(wrong_type.status(), 406);
}

}  // namespace

namespace {

TEST_F(EsFixture, MaintenanceReadsPitSearchAfterCompositeAndMget) {
  client_.indices().create("mem", memory_index_body(2));
  std::vector<Json> docs;
  for (int i = 0; i < 7; ++i) {
    Json metadata = {{"role", i % 2 ? "user" : "assistant"}, {"user_id", "u" + std::to_string(i % 3)}};
    if (i != 3) metadata["updated_at"] = "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z";
    docs.push_back(doc("p" + std::to_string(i), {1, static_cast<double>(i)}, metadata));
  }
  index_docs(docs);
  client_.indices().refresh("mem");
  auto raw = [&](std::string method, std::string path, std::optional<Json> body) {
    return client_.perform_request({.method = method, .path = path,
                                   .body = body ? std::optional<std::string>(body->dump()) : std::nullopt}).body;
  };
  std::string pit = raw("POST", "/mem/_pit?keep_alive=1m", std::nullopt)["id"];
  index_docs({doc("late", {1, 1}, {{"role", "user"}})});  // not in the snapshot
  client_.indices().refresh("mem");

  Json sort = Json::parse(R"([{"metadata.role": {"order": "asc", "missing": "_last"}},
                              {"metadata.updated_at": {"order": "desc", "missing": "_last"}}, {"_shard_doc": "desc"}])");
  std::vector<std::string> seen;
  Json after;
  for (int page = 0; page < 10; ++page) {
    Json body = {{"query", {{"match_all", Json::object()}}}, {"sort", sort}, {"size", 3},
                 {"pit", {{"id", pit}, {"keep_alive", "1m"}}}, {"_source", {{"includes", {"metadata"}}}}};
    if (!after.is_null()) body["search_after"] = after;
    Json answer = raw("POST", "/_search", body);
    EXPECT_EQ(answer["pit_id"], pit);
    if (answer["hits"]["hits"].empty()) break;
    for (const Json& hit : answer["hits"]["hits"]) seen.push_back(hit["_id"]);
    after = answer["hits"]["hits"].back()["sort"];
    EXPECT_EQ(after.size(), 3u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p6", "p4", "p2", "p0", "p5", "p1", "p3"}));

  // An index in the path is refused with a PIT; an expired PIT is gone.
  EXPECT_THROW(raw("POST", "/mem/_search", Json{{"pit", {{"id", pit}}}}), es::BadRequestError);
  EXPECT_THROW(raw("POST", "/_search", Json{{"sort", {"_shard_doc"}}}), es::BadRequestError);
  server_.advance_time(61);
  auto expired = expect_error<es::NotFoundError>([&] { raw("POST", "/_search", Json{{"pit", {{"id", pit}}}}); });
  EXPECT_EQ(expired.error_type(), "search_context_missing_exception");
  auto closed = expect_error<es::NotFoundError>([&] { raw("DELETE", "/_pit", Json{{"id", pit}}); });
  EXPECT_EQ(closed.body()["succeeded"], false);

  // Composite counts, paged by after_key; missing values form the first bucket.
  Json aggs = Json::parse(R"({"partition_counts": {"composite": {"size": 2, "sources": [
      {"role": {"terms": {"field": "metadata.role", "missing_bucket": true}}},
      {"user": {"terms": {"field": "metadata.user_id", "missing_bucket": true}}}]}}})");
  Json first = client_.search("mem", {{"size", 0}, {"aggs", aggs}}).body["aggregations"]["partition_counts"];
  EXPECT_EQ(first["buckets"][0], Json::parse(R"({"key": {"role": "assistant", "user": "u0"}, "doc_count": 2})"));
  EXPECT_EQ(first["buckets"].size(), 2u);
  aggs["partition_counts"]["composite"]["after"] = first["after_key"];
  aggs["partition_counts"]["composite"]["size"] = 10;
  Json rest = client_.search("mem", {{"size", 0}, {"aggs", aggs}}).body["aggregations"]["partition_counts"];
  ASSERT_EQ(rest["buckets"].size(), 5u);
  EXPECT_EQ(rest["buckets"][0]["key"], Json::parse(R"({"role": "assistant", "user": "u2"})"));
  EXPECT_EQ(rest["buckets"][1]["key"], Json::parse(R"({"role": "user", "user": null})"));  // "late", no user id
  aggs["partition_counts"]["composite"]["after"] = rest["after_key"];
  Json none = client_.search("mem", {{"size", 0}, {"aggs", aggs}}).body["aggregations"]["partition_counts"];
  EXPECT_TRUE(none["buckets"].empty());
  EXPECT_FALSE(none.contains("after_key"));

  // _mget: real-time, one entry per id in order, missing ones not found.
  Json got = raw("POST", "/mem/_mget?_source_includes=metadata", Json{{"ids", {"p1", "nope"}}});
  EXPECT_EQ(got["docs"][0]["found"], true);
  EXPECT_FALSE(got["docs"][0]["_source"].contains("vector"));
  EXPECT_EQ(got["docs"][1], Json::parse(R"({"_index": "mem", "_id": "nope", "found": false})"));
  EXPECT_TRUE(raw("POST", "/gone/_mget", Json{{"ids", {"x"}}})["docs"][0].contains("error"));
}

}  // namespace

// The awaitable form against the blocking one: the same session through each must put the same
// requests on the wire and come to the same outcomes.
namespace {

// Runs one operation of a client form to its end: `op` takes the client and answers what its
// call answers (a task for the awaitable form).
struct Blocking {
  const es::Elasticsearch& client;
  template <class Op>
  auto operator()(Op op) const {
    return op(client);
  }
};

struct Awaiting {
  const es::AsyncElasticsearch& client;
  zelk::aio::EventLoop& loop;
  template <class Op>
  auto operator()(Op op) const {
    return loop.run_until_complete(op(client));
  }
};

// What came of each operation: "true"/"false", "<status> <body>", or "<kind>: <message>".
class Outcomes {
 public:
  template <class Run, class Op>
  void note(const Run& run, Op op) {
    try {
      auto answer = run(op);
      if constexpr (std::is_same_v<decltype(answer), bool>) {
        lines_.push_back(answer ? "true" : "false");
      } else {
        lines_.push_back(std::to_string(answer.status) + " " + without_uuids(answer.body).dump());
      }
    } catch (const zelk::Error& error) {
      lines_.push_back(std::string(error.kind()) + ": " +
                       std::regex_replace(error.what(), std::regex(R"(\[mem/[^\]]+\])"), "[mem/<uuid>]"));
    }
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // An index answers the random uuid and the time of its making.
  static Json without_uuids(Json value) {
    if (value.is_object()) {
      value.erase("uuid");
      value.erase("creation_date");
      for (auto& [key, member] : value.items()) member = without_uuids(member);
    }
    return value;
  }
  std::vector<std::string> lines_;
};

// Every operation of the client, the failing ones included.
// The point-in-time ids are random: only their place is compared.
std::string without(const std::string& pit, std::string line) {
  for (std::size_t at = line.find(pit); !pit.empty() && at != std::string::npos; at = line.find(pit)) {
    line.replace(at, pit.size(), "<pit>");
  }
  return line;
}

struct Session {
  std::vector<std::string> outcomes;
  std::string pit;
};

template <class Run>
Session session(const Run& run) {
  Outcomes out;
  const Json doc_a = {{"vector", {1, 0}}, {"metadata", {{"user_id", "u"}, {"n", 1}}}};
  const Json doc_c = {{"vector", {0, 1}}, {"metadata", {{"user_id", "v"}, {"n", 2}}}};
  out.note(run, [](auto& c) { return c.indices().exists("mem"); });
  out.note(run, [](auto& c) { return c.indices().create("mem", memory_index_body(2)); });
  out.note(run, [](auto& c) { return c.indices().create("mem", memory_index_body(2)); });
  out.note(run, [](auto& c) { return c.indices().exists("mem"); });
  out.note(run, [](auto& c) { return c.indices().get("mem"); });
  out.note(run, [](auto& c) {
    return c.indices().put_mapping("mem", {{"properties", {{"metadata", {{"properties", {{"n", {{"type", "long"}}}}}}}}}});
  });
  out.note(run, [](auto& c) { return c.indices().get_mapping("mem"); });
  out.note(run, [&](auto& c) { return c.index("mem", "a/b?", doc_a); });
  out.note(run, [&](auto& c) { return c.index("mem", "a/b?", doc_a, {.create_only = true}); });
  out.note(run, [&](auto& c) { return c.index("mem", "c", doc_c, {.create_only = true, .refresh = "true"}); });
  out.note(run, [&](auto& c) { return c.index("mem", "c", doc_c, {.if_version = es::IfVersion{7, 1}}); });
  out.note(run, [&](auto& c) { return c.index("mem", "c", doc_c, {.if_version = es::IfVersion{1, 1}, .refresh = "wait_for"}); });
  out.note(run, [](auto& c) { return c.get("mem", "a/b?", {"vector", "metadata.n"}); });
  out.note(run, [](auto& c) { return c.get("mem", "nope"); });
  out.note(run, [](auto& c) { return c.update("mem", "a/b?", {{"doc", {{"metadata", {{"n", 3}}}}}}, "true", 2); });
  out.note(run, [](auto& c) { return c.update("mem", "nope", {{"doc", {{"metadata", {{"n", 3}}}}}}); });
  out.note(run, [](auto& c) { return c.mget("mem", {{"ids", {"a/b?", "c", "nope"}}}, {"metadata"}); });
  out.note(run, [](auto& c) {
    return c.bulk({{{"index", {{"_index", "mem"}, {"_id", "d"}}}}, {{"vector", {1, 1}}, {"metadata", {{"n", 4}}}},
                   {{"delete", {{"_index", "mem"}, {"_id", "gone"}}}}},
                  "wait_for");
  });
  out.note(run, [](auto& c) { return c.indices().refresh("mem"); });
  const Json by_n = {{"sort", {{{"metadata.n", "asc"}}}}, {"_source", {{"includes", {"metadata"}}}}};
  out.note(run, [&](auto& c) { return c.search("mem", by_n); });
  out.note(run, [&](auto& c) { return c.search("nope", by_n); });
  std::string pit;
  out.note(run, [&](auto& c) { return c.open_point_in_time("nope", "1m"); });
  out.note(run, [&](auto& c) {
    auto opened = c.open_point_in_time("mem", "1m");
    if constexpr (std::is_same_v<decltype(opened), es::ApiResponse>) {
      pit = opened.body["id"];
      return opened;
    } else {
      return [](auto opening, std::string* id) -> zelk::aio::Task<es::ApiResponse> {
        es::ApiResponse answer = co_await std::move(opening);
        *id = answer.body["id"];
        co_return answer;
      }(std::move(opened), &pit);
    }
  });
  out.note(run, [&](auto& c) {
    return c.search({{"size", 2}, {"sort", {{{"metadata.n", "desc"}}}}, {"pit", {{"id", pit}, {"keep_alive", "1m"}}}});
  });
  out.note(run, [&](auto& c) { return c.close_point_in_time(pit); });
  out.note(run, [&](auto& c) { return c.close_point_in_time(pit); });
  out.note(run, [](auto& c) { return c.delete_("mem", "c", "true", es::IfVersion{99, 1}); });
  out.note(run, [](auto& c) { return c.delete_("mem", "c", "wait_for", es::IfVersion{2, 1}); });
  out.note(run, [](auto& c) { return c.delete_("mem", "c"); });
  out.note(run, [](auto& c) {
    return c.perform_request({.method = "POST", .path = "/mem/_mget", .params = {{"_source_includes", "metadata"}},
                              .body = R"({"ids": ["d"]})"});
  });
  out.note(run, [](auto& c) {
    return c.perform_request({.method = "POST", .path = "/_bulk", .body = R"({"delete": {"_index": "mem", "_id": "x"}})",
                              .content_type = "application/x-ndjson"});
  });
  out.note(run, [](auto& c) { return c.indices().get_alias(); });
  out.note(run, [](auto& c) { return c.indices().delete_("mem"); });
  out.note(run, [](auto& c) { return c.indices().delete_("mem"); });
  Session done{.pit = pit};
  for (const std::string& line : out.lines()) done.outcomes.push_back(without(pit, line));
  return done;
}

// What a server received, as far as the client decides it; `pit` is replaced by a mark.
std::vector<std::string> wire(const ElasticsearchServer& server, const std::string& pit) {
  std::vector<std::string> out;
  for (const zelk::testing::HttpRequest& request : server.requests()) {
    out.push_back(without(pit, request.method + " " + request.target + " " +
                                   request.headers.get("Content-Type").value_or("-") + " " +
                                   request.headers.get("Authorization").value_or("-") + " " +
                                   request.headers.get("X-Opaque-Id").value_or("-") + " " + request.body));
  }
  return out;
}

es::ClientOptions options_for(const ElasticsearchServer& server) {
  return {.hosts = {server.base_url() + "/"},
          .basic_auth = es::BasicAuth{"elastic", "s3cret"},
          .headers = {{"X-Opaque-Id", "trace-1"}}};
}

TEST(AsyncElasticsearch, SendsWhatTheBlockingFormSendsAndReadsAnswersAlike) {
  const zelk::testing::ElasticsearchServerOptions secured{.periodic_refresh = false, .username = "elastic",
                                                          .password = "s3cret"};
  ElasticsearchServer blocking_server(secured);
  ElasticsearchServer awaiting_server(secured);
  es::Elasticsearch blocking(options_for(blocking_server));
  es::AsyncElasticsearch awaiting(options_for(awaiting_server));
  EXPECT_EQ(awaiting.node_url(), awaiting_server.base_url());

  const Session blocked = session(Blocking{blocking});
  zelk::aio::EventLoop loop;
  const Session awaited_session = session(Awaiting{awaiting, loop});
  loop.close();

  const std::vector<std::string>& awaited = awaited_session.outcomes;
  EXPECT_EQ(awaited, blocked.outcomes);
  EXPECT_EQ(wire(awaiting_server, awaited_session.pit), wire(blocking_server, blocked.pit));
  EXPECT_EQ(awaiting_server.requests().size(), awaited.size());  // one request per operation, none retried
  // The session reached every kind of outcome.
  auto count = [&](std::string_view prefix) {
    return std::count_if(awaited.begin(), awaited.end(), [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_EQ(count("BadRequestError: "), 2);
  EXPECT_EQ(count("ConflictError: "), 3);
  EXPECT_EQ(count("NotFoundError: "), 7);
  EXPECT_EQ(awaited.front(), "false");
  EXPECT_EQ(awaited[3], "true");
}

// Failures without a usable answer, through each form: the same kinds and texts.
template <class Run>
std::vector<std::string> failures(const Run& run, ElasticsearchServer& server) {
  Outcomes out;
  auto alias = [](auto& c) { return c.indices().get_alias(); };
  server.inject({.method = "GET", .path = "/_alias", .drop = true});
  out.note(run, alias);
  server.inject({.path = "/_alias", .delay_seconds = 1.0});
  out.note(run, alias);
  server.inject({.path = "/_alias", .status = 503, .error_type = "unavailable"});
  out.note(run, alias);
  server.http().inject({.status = 200, .body = "not json"});
  out.note(run, alias);
  server.http().inject({.status = 200, .body = R"({"hits": {"hits": [{}, {}]}})"});
  out.note(run, [](auto& c) { return c.search("mem", {{"size", 1}}); });
  out.note(run, alias);  // nothing of that broke the client
  return out.lines();
}

TEST(AsyncElasticsearch, FailuresMapToTheSameErrors) {
  ElasticsearchServer blocking_server({.periodic_refresh = false});
  ElasticsearchServer awaiting_server({.periodic_refresh = false});
  es::Elasticsearch blocking({.hosts = {blocking_server.base_url()}, .request_timeout = 0.2});
  es::AsyncElasticsearch awaiting({.hosts = {awaiting_server.base_url()}, .request_timeout = 0.2});
  const std::vector<std::string> blocked = failures(Blocking{blocking}, blocking_server);
  zelk::aio::EventLoop loop;
  const std::vector<std::string> awaited = failures(Awaiting{awaiting, loop}, awaiting_server);

  EXPECT_EQ(awaited, blocked);
  ASSERT_EQ(awaited.size(), 6u);
  const std::vector<std::string> kinds = {"ConnectionError: ", "ConnectionTimeout: ", "ApiError: ",
                                          "SerializationError: ", "SerializationError: ", "200 "};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_TRUE(awaited[i].starts_with(kinds[i])) << awaited[i];

  // A dead port: refused; bad host forms: refused at construction, as the blocking form does.
  es::AsyncElasticsearch dead({.hosts = {"http://127.0.0.1:1"}});
  EXPECT_THROW(loop.run_until_complete(dead.indices().exists("x")), es::ConnectionError);
  for (const char* bad : {"localhost:9200", "http://h:99999", "http://user:pw@h:9200"}) {
    EXPECT_THROW(es::AsyncElasticsearch({.hosts = {bad}}), zelk::ValueError) << bad;
  }
  EXPECT_EQ(es::AsyncElasticsearch({.cloud_id = "x:dXMtZWFzdC0xLmF3cy5mb3VuZC5pbyRhYmMkZGVm"}).node_url(),
            "https://abc.us-east-1.aws.found.io");
  loop.close();
}

TEST(AsyncElasticsearch, AClosedClientRefusesAndATaskMadeBeforeRunsOn) {
  ElasticsearchServer server({.periodic_refresh = false});
  zelk::aio::EventLoop loop;
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form == 0 ? "awaiting" : "blocking");
    std::string refusal;
    if (form == 0) {
      es::AsyncElasticsearch client({.hosts = {server.base_url()}});
      zelk::aio::Task<es::ApiResponse> made = client.indices().get_alias();
      client.close();
      client.close();
      refusal = expect_error<es::ConnectionError>([&] { loop.run_until_complete(client.indices().get_alias()); }).what();
      EXPECT_EQ(loop.run_until_complete(std::move(made)).status, 200);
    } else {
      es::Elasticsearch client({.hosts = {server.base_url()}});
      client.close();
      refusal = expect_error<es::ConnectionError>([&] { client.indices().get_alias(); }).what();
    }
    EXPECT_EQ(refusal, "Elasticsearch client is closed");
  }
  loop.close();
}

// Several requests awaited at once from one loop are in flight together, each on a connection
// of its own, and all answered on that loop's thread.
TEST(AsyncElasticsearch, ConcurrentRequestsFromOneLoop) {
  ElasticsearchServer server({.periodic_refresh = false});
  es::AsyncElasticsearch client({.hosts = {server.base_url()}});
  zelk::aio::EventLoop loop;
  loop.run_until_complete(client.indices().create("mem", memory_index_body(2)));
  server.clear_requests();
  constexpr int kRequests = 4;
  // The server holds each answer back a little, so that none is answered before the last is sent.
  server.inject({.path = "/_doc/", .count = kRequests, .delay_seconds = 0.05});
  std::vector<std::thread::id> threads;
  auto write = [&](int n) -> zelk::aio::Task<es::ApiResponse> {
    es::ApiResponse answer = co_await client.index("mem", "d" + std::to_string(n), {{"vector", {1, n}}});
    threads.push_back(std::this_thread::get_id());
    co_return answer;
  };
  std::vector<zelk::aio::Task<es::ApiResponse>> writes;
  for (int n = 0; n < kRequests; ++n) writes.push_back(write(n));
  std::vector<es::ApiResponse> answers = loop.run_until_complete(zelk::aio::gather(std::move(writes)));
  loop.close();

  ASSERT_EQ(answers.size(), std::size_t{kRequests});
  for (const es::ApiResponse& answer : answers) EXPECT_EQ(answer.body["result"], "created");
  EXPECT_EQ(threads, std::vector<std::thread::id>(kRequests, std::this_thread::get_id()));
  std::set<std::size_t> connections;
  for (const auto& request : server.requests()) connections.insert(request.connection);
  EXPECT_EQ(connections.size(), std::size_t{kRequests});
  EXPECT_EQ(server.document_count("mem"), std::size_t{kRequests});
}

}  // namespace
