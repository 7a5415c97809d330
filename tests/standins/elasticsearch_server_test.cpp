// The Elasticsearch test server refuses what Elasticsearch 8.15 refuses and answers in its
// shapes: one table of requests with the status and error type each must get, then the
// answers whose shape matters.
#include <gtest/gtest.h>

#include "clients/mem0/sdk/detail/elasticsearch_scripts.hpp"
#include <zelk_testing/elasticsearch_server.hpp>

#include "fixture.hpp"

namespace {

using standins_test::Answer;
using standins_test::RawClient;
using zelk::Json;

class ElasticsearchStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(es_.json("PUT", "/mem", Json::parse(R"({"mappings": {"properties": {
        "vector": {"type": "dense_vector", "dims": 3, "index": true, "similarity": "cosine"},
        "metadata": {"properties": {"user_id": {"type": "keyword"}, "count": {"type": "long"},
                                    "retrieved_at": {"type": "date"}}}}}})")).status, 200);
    ASSERT_EQ(es_.json("PUT", "/mem/_doc/a?refresh=true",
                       Json::parse(R"({"vector": [1, 0, 0], "metadata": {"user_id": "u1", "retrieved_at": "2024-05-01T10:00:00Z"}})"))
                  .status,
              201);
  }

  // The error type of an answer: error.type, or "" for a success.
  static std::string type_of(const Answer& answer) {
    return answer.body.is_object() && answer.body.contains("error") && answer.body["error"].is_object()
               ? answer.body["error"].value("type", "")
               : "";
  }

  zelk::testing::ElasticsearchServer server_{{.periodic_refresh = false}};
  RawClient es_{server_.base_url()};
};

TEST_F(ElasticsearchStandIn, RefusesWhatElasticsearchRefuses) {
  const std::string touch = std::string(zelk_memory::clients::mem0::sdk::detail::RETRIEVED_AT_SCRIPT);
  const Json other_script = {{"script", {{"lang", "painless"}, {"source", "ctx._source.x = 1"}}}};
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string type;  // error.type; "" for a success
    std::string text;  // a part of the answer's text
  };
  const std::string bulk_delete = R"({"delete": {"_index": "mem", "_id": "zz"}})" "\n";
  const std::vector<Case> cases = {
      // _mget needs ids.
      {"mget without ids", "POST", "/mem/_mget", R"({"ids": []})", 400, "action_request_validation_exception",
       "Validation Failed: 1: no documents to get;"},
      {"mget without docs", "POST", "/mem/_mget", R"({"docs": []})", 400, "action_request_validation_exception", ""},
      // A dense_vector's dims and similarity are fixed once mapped.
      {"dims change", "PUT", "/mem/_mapping", R"({"properties": {"vector": {"type": "dense_vector", "dims": 4}}})", 400,
       "illegal_argument_exception",
       "Mapper for [vector] conflicts with existing mapper:\\n\\tCannot update parameter [dims] from [3] to [4]"},
      {"similarity change", "PUT", "/mem/_mapping",
       R"({"properties": {"vector": {"type": "dense_vector", "dims": 3, "similarity": "dot_product"}}})", 400,
       "illegal_argument_exception", "Cannot update parameter [similarity] from [cosine] to [dot_product]"},
      {"same vector mapping", "PUT", "/mem/_mapping",
       R"({"properties": {"vector": {"type": "dense_vector", "dims": 3, "index": true, "similarity": "cosine"}}})", 200, "", ""},
      // Unknown URL parameters are named, with their near misses; known ones the server does not
      // emulate are refused rather than ignored.
      {"misspelt bulk parameter", "POST", "/_bulk?refesh=wait_for", bulk_delete, 400, "illegal_argument_exception",
       "request [/_bulk] contains unrecognized parameter: [refesh] -> did you mean [refresh]?"},
      {"unknown search parameter", "POST", "/mem/_search?bogus=1", "{}", 400, "illegal_argument_exception",
       "request [/mem/_search] contains unrecognized parameter: [bogus]"},
      {"two unknown parameters", "GET", "/mem/_doc/_a?zz=1&yy=2", std::nullopt, 400, "illegal_argument_exception",
       "contains unrecognized parameters: [yy], [zz]"},
      {"known, not emulated", "POST", "/mem/_search?q=user_id:u1", "{}", 400, "illegal_argument_exception",
       "parameter [q] is not emulated"},
      {"known and emulated", "POST", "/_bulk?refresh=wait_for&pretty=true", bulk_delete, 200, "", ""},
      // Script failures come wrapped by the update action, on both roads.
      {"update script fails", "POST", "/mem/_update/a?refresh=wait_for&retry_on_conflict=3", other_script.dump(), 400,
       "illegal_argument_exception", R"("reason":"failed to execute script","caused_by":{"type":"script_exception")"},
      {"bulk script fails", "POST", "/_bulk",
       R"({"update": {"_index": "mem", "_id": "a"}})" "\n" + other_script.dump() + "\n", 200, "",
       R"("error":{"type":"illegal_argument_exception","reason":"failed to execute script","caused_by":{"type":"script_exception")"},
      // Document errors are document_parsing_exception from 8.8 on.
      {"wrong type", "PUT", "/mem/_doc/b", R"({"metadata": {"count": "many"}})", 400, "document_parsing_exception",
       "failed to parse field [metadata.count] of type [long]"},
      {"object for a keyword", "PUT", "/mem/_doc/b", R"({"metadata": {"user_id": {"x": 1}}})", 400,
       "document_parsing_exception", ""},
      {"value for an object", "PUT", "/mem/_doc/b", R"({"metadata": 5})", 400, "document_parsing_exception",
       "object mapping for [metadata] tried to parse field [metadata] as object"},
      // A zero query vector fails on the shard, naming the vector.
      {"zero query vector", "POST", "/mem/_search",
       R"({"knn": {"field": "vector", "query_vector": [0, 0, 0], "k": 1, "num_candidates": 1}})", 400,
       "search_phase_execution_exception",
       R"("root_cause":[{"type":"query_shard_exception","reason":"failed to create query: The [cosine] similarity does not support vectors with zero magnitude. Preview of invalid vector: [0.0, 0.0, 0.0]")"},
      // _shard_doc needs a point in time, checked before the index is looked at.
      {"_shard_doc without pit", "POST", "/mem/_search", R"({"sort": [{"_shard_doc": "desc"}]})", 400,
       "action_request_validation_exception",
       "Validation Failed: 1: [_shard_doc] sort field cannot be used without [point in time];"},
      {"_shard_doc, missing index", "POST", "/nope/_search", R"({"sort": ["_shard_doc"]})", 400,
       "action_request_validation_exception", ""},
      {"track_total_hits below -1", "POST", "/mem/_search", R"({"track_total_hits": -2})", 400, "illegal_argument_exception", ""},
      // A precondition names both the sequence number and the primary term, and a create takes
      // none: the request is invalid (400), which is not a conflict with another writer (409).
      {"if_seq_no alone", "PUT", "/mem/_doc/a?if_seq_no=0", R"({"x": 1})", 400, "action_request_validation_exception",
       "Validation Failed: 1: ifSeqNo is set, but primary term is [0];"},
      {"primary term 0", "PUT", "/mem/_doc/a?if_seq_no=0&if_primary_term=0", R"({"x": 1})", 400,
       "action_request_validation_exception", "ifSeqNo is set, but primary term is [0]"},
      {"if_primary_term alone", "PUT", "/mem/_doc/a?if_primary_term=1", R"({"x": 1})", 400,
       "action_request_validation_exception", "Validation Failed: 1: ifSeqNo is unassigned, but primary term is [1];"},
      {"delete, if_seq_no alone", "DELETE", "/mem/_doc/a?if_seq_no=0&refresh=wait_for", std::nullopt, 400,
       "action_request_validation_exception", "ifSeqNo is set, but primary term is [0]"},
      {"op_type=create with if_seq_no", "PUT", "/mem/_doc/new?op_type=create&if_seq_no=0&if_primary_term=1", R"({"x": 1})", 400,
       "action_request_validation_exception",
       "Validation Failed: 1: create operations do not support compare and set. use index instead;"},
      {"_create with if_seq_no", "PUT", "/mem/_create/new?if_seq_no=0", R"({"x": 1})", 400,
       "action_request_validation_exception", "create operations do not support compare and set"},
      {"negative if_seq_no", "DELETE", "/mem/_doc/a?if_seq_no=-5&if_primary_term=1", std::nullopt, 400,
       "illegal_argument_exception", "sequence numbers must be non negative. got [-5]."},
      {"bulk with unsound items", "POST", "/_bulk",
       R"({"delete": {"_index": "mem", "_id": "a", "if_seq_no": 0}})" "\n"
       R"({"create": {"_index": "mem", "_id": "new", "if_seq_no": 0, "if_primary_term": 1}})" "\n" R"({"x": 1})" "\n",
       400, "action_request_validation_exception",
       "Validation Failed: 1: ifSeqNo is set, but primary term is [0];2: create operations do not support compare and set. "
       "use index instead;"},
      // A point-in-time id is URL-safe Base64 of a binary form: other text is refused before any
      // context is looked for.
      {"pit id not Base64", "POST", "/_search", R"({"pit": {"id": "not an id!"}})", 400, "illegal_argument_exception",
       "invalid id: [not an id!]"},
      {"pit id of another form", "POST", "/_search", R"({"pit": {"id": "cmVuYW1lZA"}})", 400, "illegal_argument_exception", ""},
      {"close, pit id not Base64", "DELETE", "/_pit", R"({"id": "%%"})", 400, "illegal_argument_exception", ""},
      // The touch script with a null value runs its catch: the entry becomes null.
      {"touch with null", "POST", "/mem/_update/a",
       Json({{"script", {{"lang", "painless"}, {"source", touch}, {"params", {{"key", "retrieved_at"}, {"value", nullptr}}}}}}).dump(),
       200, "", R"("result":"updated")"},
  };
  for (const Case& c : cases) {
    std::string content_type = c.target.find("_bulk") != std::string::npos ? "application/x-ndjson" : "application/json";
    Answer answer = es_.call(c.method, c.target, c.body, content_type);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.text;
    EXPECT_EQ(type_of(answer), c.type) << c.what << ": " << answer.text;
    EXPECT_NE(answer.text.find(c.text), std::string::npos) << c.what << ": " << answer.text;
    EXPECT_EQ(answer.headers.get("X-elastic-product"), "Elasticsearch") << c.what;
  }
  EXPECT_EQ(server_.document("mem", "a").value()["metadata"]["retrieved_at"], nullptr);
  EXPECT_FALSE(server_.document("mem", "new"));  // refused requests wrote nothing

  // An id of the server's form that is gone is a missing context (404), for a search as for a
  // close.
  std::string pit = es_.call("POST", "/mem/_pit?keep_alive=1m").body["id"];
  ASSERT_EQ(es_.json("DELETE", "/_pit", {{"id", pit}}).status, 200);
  Answer gone = es_.json("POST", "/_search", {{"pit", {{"id", pit}}}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(type_of(gone), "search_context_missing_exception");
  EXPECT_EQ(es_.json("DELETE", "/_pit", {{"id", pit}}).status, 404);
}

TEST_F(ElasticsearchStandIn, AnswersInElasticsearchShapes) {
  // The root cause of a failed update is the wrapping error, without its cause.
  Answer script = es_.json("POST", "/mem/_update/a", {{"script", {{"source", "boom"}}}});
  EXPECT_EQ(script.body["error"]["root_cause"],
            Json::parse(R"([{"type": "illegal_argument_exception", "reason": "failed to execute script"}])"));
  EXPECT_EQ(script.body["error"]["caused_by"]["reason"], "compile error");

  // An _mget item of a missing index carries the whole error.
  Json item = es_.json("POST", "/gone/_mget", {{"ids", {"x"}}}).body["docs"][0];
  EXPECT_EQ(item["error"]["root_cause"][0]["type"], "index_not_found_exception");
  EXPECT_EQ(item["error"]["resource.type"], "index_or_alias");
  EXPECT_FALSE(item.contains("found"));

  // Scores: 1 per query in scoring context, 0 in filter context only.
  ASSERT_EQ(es_.json("PUT", "/mem/_doc/b?refresh=true", Json::parse(R"({"vector": [0, 1, 0], "metadata": {"user_id": "u2"}})")).status, 201);
  auto scores = [&](const char* query) {
    Json hits = es_.json("POST", "/mem/_search", {{"query", Json::parse(query)}}).body["hits"];
    std::vector<double> out;
    for (const Json& hit : hits["hits"]) out.push_back(hit["_score"].get<double>());
    out.push_back(hits["max_score"].get<double>());
    return out;
  };
  using V = std::vector<double>;
  EXPECT_EQ(scores(R"({"bool": {"filter": [{"term": {"metadata.user_id": "u1"}}]}})"), (V{0.0, 0.0}));
  EXPECT_EQ(scores(R"({"bool": {"must_not": [{"term": {"metadata.user_id": "u1"}}]}})"), (V{0.0, 0.0}));
  EXPECT_EQ(scores(R"({"bool": {"must": [{"match_all": {}}], "filter": [{"exists": {"field": "metadata.user_id"}}]}})"),
            (V{1.0, 1.0, 1.0}));
  // A matching should clause adds to the score and puts its document first.
  EXPECT_EQ(scores(R"({"bool": {"must": [{"match_all": {}}], "should": [{"term": {"metadata.user_id": "u2"}}]}})"),
            (V{2.0, 1.0, 2.0}));

  // A field sort's ties keep the internal document order, whatever the scores, after a query
  // as after kNN.
  auto ids = [&](Json body) {
    std::vector<std::string> out;
    Answer answer = es_.json("POST", "/mem/_search", body);
    EXPECT_EQ(answer.status, 200) << answer.text;
    for (const Json& hit : answer.body["hits"]["hits"]) out.push_back(hit["_id"]);
    return out;
  };
  Json by_count = Json::parse(R"([{"metadata.count": "asc"}])");  // missing in both: a tie
  EXPECT_EQ(ids({{"query", Json::parse(R"({"bool": {"should": [{"match_all": {}}, {"term": {"metadata.user_id": "u2"}}]}})")},
                 {"sort", by_count}}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids({{"knn", {{"field", "vector"}, {"query_vector", {0, 1, 0}}, {"k", 2}, {"num_candidates", 2}}}, {"sort", by_count}}),
            (std::vector<std::string>{"a", "b"}));

  // track_total_hits: false leaves the total out; a number caps it.
  Json untracked = es_.json("POST", "/mem/_search", {{"track_total_hits", false}}).body["hits"];
  EXPECT_FALSE(untracked.contains("total"));
  EXPECT_EQ(untracked["hits"].size(), 2u);
  EXPECT_EQ(es_.json("POST", "/mem/_search", {{"track_total_hits", 1}}).body["hits"]["total"],
            Json::parse(R"({"value": 1, "relation": "gte"})"));
  EXPECT_EQ(es_.json("POST", "/mem/_search", {{"track_total_hits", true}}).body["hits"]["total"],
            Json::parse(R"({"value": 2, "relation": "eq"})"));
}

TEST_F(ElasticsearchStandIn, MapsLongFloatArraysOfANewIndexAsVectors) {
  std::vector<double> vector(128, 0.5);
  vector[0] = 1.5;
  std::vector<double> short_vector(127, 0.5);
  ASSERT_EQ(es_.json("PUT", "/auto/_doc/1?refresh=true", {{"vector", vector}, {"short", short_vector}, {"ints", std::vector<int>(128, 1)}})
                .status,
            201);
  Json properties = server_.mapping("auto").value()["properties"];
  EXPECT_EQ(properties["vector"], Json::parse(R"({"type": "dense_vector", "dims": 128, "index": true, "similarity": "cosine"})"));
  EXPECT_EQ(properties["short"]["type"], "float");
  EXPECT_EQ(properties["ints"]["type"], "long");  // whole numbers are no vector
  Json knn = {{"knn", {{"field", "vector"}, {"query_vector", vector}, {"k", 1}, {"num_candidates", 1}}}};
  Answer found = es_.json("POST", "/auto/_search", knn);
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(found.body["hits"]["hits"][0]["_id"], "1");
  // A later document must fit the vector.
  EXPECT_EQ(type_of(es_.json("PUT", "/auto/_doc/2", {{"vector", short_vector}})), "document_parsing_exception");
}

}  // namespace
