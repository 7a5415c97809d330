// The scanner's durable retry store, its conditional retention delete and its partition counts,
// against the loopback Elasticsearch server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include <zelk/env.hpp>

#include <zelk/elasticsearch/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>

#include "es_maintenance_support.hpp"

namespace {

using zelk::Json;
using zelk::py::DateTime;
using zelk::testing::es_maintenance::EsStore;
using zelk::testing::es_maintenance::memory;
using zelk::testing::es_maintenance::run;
using zelk::testing::es_maintenance::value_error;
using zelk_core::Chunk;
namespace mm = zelk_memory::memory_maintenance;
namespace store = zelk_memory::memory_maintenance::store;

constexpr std::int64_t kOperationsStart = 1767225600;  // 2026-01-01T00:00:00Z
const std::string kRetryIndex = "memories-zelk-memory-maintenance-retry";

Chunk row(std::string id, std::string content = "text", Json metadata = Json::object()) {
  return {.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata)};
}

std::vector<std::string> record_ids(const std::vector<mm::MemoryMaintenanceMutationRetry>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.record_id() + "/" + r.action());
  return out;
}

// ---- durable retries ----------------------------------------------------------------------------

class RetryFixture : public ::testing::Test {
 protected:
  zelk::testing::ManualEnvGuard env_{zelk::testing::wall_us(kOperationsStart * 1'000'000)};
  EsStore es_;
  std::shared_ptr<store::ElasticsearchMemoryMaintenanceScanner> scanner_ = es_.scanner();

  void persist(std::vector<Chunk> updated, std::vector<Chunk> deleted) {
    run(scanner_->persist_maintenance_mutation_failures(mm::MemoryMaintenanceMutationResult(
        {.failed_updated_memories = std::move(updated), .failed_deleted_memories = std::move(deleted)})));
  }
  std::vector<mm::MemoryMaintenanceMutationRetry> load(std::int64_t limit) {
    auto records = run(scanner_->load_maintenance_mutation_retries(limit));
    es_.server.refresh_all();  // the store writes with refresh=false; the next load is a later run
    return records;
  }
};

TEST_F(RetryFixture, RoundTripInQueueOrder) {
  // Nothing to record: no request, not even the index.
  persist({row("")}, {});
  EXPECT_TRUE(es_.server.requests().empty());

  persist({row("m2", "new tea", {{"role", "user"}}), row("m1"), row("m3"), row("m1", "later")}, {row("m3", "gone")});
  es_.server.refresh_all();
  EXPECT_EQ(*es_.server.document(kRetryIndex, "m1"),
            Json({{"action", "replace"}, {"memory_id", "m1"}, {"content", "later"}, {"metadata", Json::object()},
                  {"retry_order_at", "2026-01-01T00:00:00Z"}}));
  env_->advance(std::chrono::seconds(10));
  persist({row("m0")}, {});
  es_.server.refresh_all();
  env_->advance(std::chrono::seconds(10));

  // Equal instants follow the memory id; the newer persist comes last.
  auto first = load(2);
  EXPECT_EQ(record_ids(first), (std::vector<std::string>{"m1/replace", "m2/replace"}));
  EXPECT_EQ(first[1].memory(), (Chunk{.id = "m2", .content = "new tea", .metadata = {{"role", "user"}}}));
  EXPECT_EQ((*es_.server.document(kRetryIndex, "m1"))["retry_order_at"], "2026-01-01T00:00:20Z");
  // Loaded records move to the back of the queue.
  EXPECT_EQ(record_ids(load(10)), (std::vector<std::string>{"m3/delete", "m0/replace", "m1/replace", "m2/replace"}));

  run(scanner_->resolve_maintenance_mutation_retries({"m1", "", "m1", "m3", "never-stored"}));
  const auto resolve = es_.sent("POST", "/_bulk").back();
  EXPECT_EQ(std::count(resolve.body.begin(), resolve.body.end(), '\n'), 3);
  es_.server.refresh_all();
  EXPECT_EQ(record_ids(load(10)), (std::vector<std::string>{"m0/replace", "m2/replace"}));
  es_.server.clear_requests();
  run(scanner_->resolve_maintenance_mutation_retries({"", ""}));
  EXPECT_TRUE(es_.server.requests().empty());
}

TEST_F(RetryFixture, LoadSortsByMemoryIdNotById) {
  load(1);
  const auto search = es_.sent("POST", kRetryIndex + "/_search");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_EQ(Json::parse(search[0].body),
            Json::parse(R"({"query": {"match_all": {}},
               "sort": [{"retry_order_at": {"order": "asc", "missing": "_first", "unmapped_type": "date"}}, {"memory_id": "asc"}],
               "size": 1, "_source": {"includes": ["action", "memory_id", "content", "metadata"]}})"));
  EXPECT_EQ(value_error([&] { load(0); }), "limit must be at least 1");
}

TEST_F(RetryFixture, RecordsWithoutOrderComeFirstAndAnOldIndexGetsTheField) {
  // A retry index of an earlier layout, without the order field.
  zelk::elasticsearch::Elasticsearch({.hosts = {es_.server.base_url()}})
      .indices()
      .create(kRetryIndex, Json::parse(R"({"mappings": {"properties": {"action": {"type": "keyword"},
          "memory_id": {"type": "keyword"}, "content": {"type": "text"}, "metadata": {"type": "object", "enabled": false}}}})"));
  es_.server.write_document(kRetryIndex, "old-b", {{"action", "delete"}, {"memory_id", "old-b"}, {"content", "x"}, {"metadata", Json::object()}});
  es_.server.write_document(kRetryIndex, "old-a", {{"action", "replace"}, {"memory_id", "old-a"}, {"content", "x"}, {"metadata", Json::object()}});
  persist({row("new")}, {});
  es_.server.refresh_all();
  EXPECT_EQ((*es_.server.mapping(kRetryIndex))["properties"]["retry_order_at"], Json({{"type", "date"}}));
  EXPECT_EQ(record_ids(load(10)), (std::vector<std::string>{"old-a/replace", "old-b/delete", "new/replace"}));
}

TEST_F(RetryFixture, ALoadAnswerLongerThanItsLimitAdvancesNothing) {
  persist({row("m1"), row("m2")}, {});
  es_.server.refresh_all();
  es_.server.inject({.method = "POST", .path = "/_search", .rewrite = [](Json body) {
                       body["hits"]["hits"].push_back(body["hits"]["hits"][0]);
                       return body;
                     }});
  es_.server.clear_requests();
  EXPECT_THROW(load(2), zelk::elasticsearch::SerializationError);
  EXPECT_TRUE(es_.sent("POST", "/_bulk").empty());
  EXPECT_EQ(load(2).size(), 2u);
}

TEST_F(RetryFixture, MalformedAnswersFailTheWholeOperation) {
  persist({row("m1")}, {});
  es_.server.refresh_all();
  es_.server.write_document(kRetryIndex, "bad", {{"action", "update"}, {"memory_id", "bad"}, {"content", "x"}, {"metadata", Json::object()}});
  es_.server.clear_requests();
  EXPECT_EQ(value_error([&] { load(10); }), "Elasticsearch maintenance retry search returned an invalid retry record");
  EXPECT_TRUE(es_.sent("POST", "/_bulk").empty());  // nothing advanced

  const std::vector<std::tuple<Json, std::size_t, std::string, std::string>> bulks = {
      {Json::parse(R"({"items": [{"index": {"status": 201}}]})"), 1, "index", ""},
      {Json::parse(R"({"items": [{"delete": {"status": 404}}]})"), 1, "delete", ""},
      {Json::parse(R"({"items": [{"update": {"status": 404}}]})"), 1, "update", "contained a failed item"},
      {Json::parse(R"({"items": [{"index": {"status": 409}}]})"), 1, "index", "contained a failed item"},
      {Json::parse(R"({"items": [{"delete": {"status": 200}}]})"), 1, "update", "contained a failed item"},
      {Json::parse(R"({"items": [{"index": {"status": "200"}}]})"), 1, "index", "contained a failed item"},
      {Json::parse(R"({"items": []})"), 1, "index", "was incomplete"},
      {Json::parse(R"({"errors": false})"), 0, "index", "was incomplete"},
  };
  for (const auto& c : bulks) {
    const std::string error = value_error(
        [&] { store::_validate_maintenance_retry_bulk_response(std::get<0>(c), std::get<1>(c), std::get<2>(c)); });
    const std::string& message = std::get<3>(c);
    EXPECT_EQ(error, message.empty() ? "" : "Elasticsearch maintenance retry bulk response " + message) << std::get<0>(c);
  }
  EXPECT_TRUE(store::_maintenance_mutation_retries_from_search_response(Json::parse(R"({"took": 1})")).empty());
  EXPECT_EQ(value_error([] { store::_maintenance_mutation_retries_from_search_response(Json::parse(R"({"hits": {"hits": {"a": 1}}})")); }),
            "Elasticsearch maintenance retry search returned invalid hits");
}

// ---- conditional retention deletes --------------------------------------------------------------

class RetentionDeleteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    es_.create_memory_index();
    seed();
  }
  void seed() {
    for (const char* id : {"a", "b", "c", "d", "e"}) es_.put(id, memory(id, "alice", "tutor", "2025-01-01T00:00:00Z"));
  }
  store::RetentionDeleteResult remove(std::vector<std::string> ids) {
    std::vector<Chunk> candidates;
    for (auto& id : ids) candidates.push_back(row(std::move(id)));
    return run(scanner_->delete_retention_candidates(std::move(candidates), cutoff_));
  }

  EsStore es_;
  std::shared_ptr<store::ElasticsearchMemoryMaintenanceScanner> scanner_ = es_.scanner();
  DateTime cutoff_ = DateTime::fromisoformat("2025-06-01T00:00:00+00:00");
};

TEST_F(RetentionDeleteFixture, DeletesOnlyRowsStillStaleAndUnchanged) {
  Json retrieved = memory("b", "alice", "tutor", "2025-01-01T00:00:00Z");
  retrieved["retrieved_at"] = "2025-07-01T00:00:00.000Z";
  es_.put("b", retrieved);
  Json at_cutoff = memory("c", "alice", "tutor", "2025-01-01T00:00:00Z");
  at_cutoff["retrieved_at"] = "2025-06-01T00:00:00Z";
  es_.put("c", at_cutoff);
  Json important = memory("d", "alice", "tutor", "2025-01-01T00:00:00Z");
  important["is_important"] = "yes";
  es_.put("d", important);
  es_.server.clear_requests();

  const auto result = remove({"a", "", "a", "b", "c", "d", "gone"});
  EXPECT_EQ(result, store::RetentionDeleteResult({.deleted_ids = {"a", "c"}, .skipped_recheck_ids = {"b", "d", "gone"}}));
  const auto mget = es_.sent("POST", "/_mget");
  ASSERT_EQ(mget.size(), 1u);
  EXPECT_EQ(Json::parse(mget[0].body), Json::parse(R"({"ids": ["a", "b", "c", "d", "gone"]})"));
  EXPECT_EQ(mget[0].query_value("_source_includes"), "metadata");
  const auto bulk = es_.sent("POST", "/_bulk");
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].query_value("refresh"), "wait_for");
  EXPECT_NE(bulk[0].body.find(R"("if_seq_no")"), std::string::npos);
  EXPECT_FALSE(es_.server.document(es_.collection, "a"));
  EXPECT_TRUE(es_.server.document(es_.collection, "b"));

  es_.server.clear_requests();
  EXPECT_EQ(remove({"", ""}), store::RetentionDeleteResult{});
  EXPECT_TRUE(es_.server.requests().empty());
}

TEST_F(RetentionDeleteFixture, ARowWrittenBetweenTheReadAndTheDeleteStays) {
  es_.server.inject({.method = "POST", .path = "/_bulk", .before = [&] {
                       es_.server.write_document(es_.collection, "a",
                                                 {{"metadata", memory("a", "alice", "tutor", "2025-01-01T00:00:00Z")}});
                     }});
  es_.server.force_bulk_item_status("c", 404);
  es_.server.force_bulk_item_status("d", 503);
  zelk::testing::LogCapture logs;
  EXPECT_EQ(remove({"a", "b", "c", "d"}),
            store::RetentionDeleteResult({.deleted_ids = {"b"}, .conflict_ids = {"a"}, .failed_ids = {"c", "d"}}));
  EXPECT_TRUE(es_.server.document(es_.collection, "a"));
  EXPECT_TRUE(logs.contains("INFO", "memory_retention_delete_conflicted count=1"));
  EXPECT_TRUE(logs.contains("WARNING", "memory_retention_delete_failed count=2"));
}

TEST_F(RetentionDeleteFixture, UnreadableMarkersAndMissingVersionsAreSkipped) {
  for (const char* id : {"a", "b"}) {
    Json unreadable = memory(id, "alice", "tutor", "2025-01-01T00:00:00Z");
    unreadable["retrieved_at"] = 1700000000000;  // a date the field accepts, not text
    es_.put(id, unreadable);
  }
  es_.server.inject({.method = "POST", .path = "/_mget", .rewrite = [](Json body) {
                       body["docs"][2].erase("_seq_no");
                       return body;
                     }});
  zelk::testing::LogCapture logs;
  EXPECT_EQ(remove({"a", "b", "c", "d"}),
            store::RetentionDeleteResult({.deleted_ids = {"d"}, .skipped_recheck_ids = {"a", "b", "c"}}));
  EXPECT_TRUE(logs.contains("WARNING", "memory_retention_recheck_skipped_invalid_retrieved_at count=2"));
  EXPECT_TRUE(logs.contains("INFO", "memory_retention_delete_recheck_skipped count=3"));
}

TEST_F(RetentionDeleteFixture, VersionsElasticsearchWouldRefuseAreSkipped) {
  // A primary term of 0 reads as none and a sequence number may not be negative: one such
  // precondition would fail the whole bulk with 400.
  es_.server.inject({.method = "POST", .path = "/_mget", .rewrite = [](Json body) {
                       body["docs"][0]["_primary_term"] = 0;
                       body["docs"][1]["_seq_no"] = -2;
                       return body;
                     }});
  EXPECT_EQ(remove({"a", "b", "c"}), store::RetentionDeleteResult({.deleted_ids = {"c"}, .skipped_recheck_ids = {"a", "b"}}));
  EXPECT_TRUE(es_.server.document(es_.collection, "a"));
  EXPECT_TRUE(es_.server.document(es_.collection, "b"));
}

TEST_F(RetentionDeleteFixture, AnMgetAnswerForOtherIdsDeletesNothing) {
  const std::vector<std::function<Json(Json)>> rewrites = {
      [](Json body) {  // a document retention never selected
        body["docs"][0]["_id"] = "e";
        return body;
      },
      [](Json body) {  // the same document twice
        body["docs"][1] = body["docs"][0];
        return body;
      },
      [](Json body) {
        body["docs"][0] = "a";
        return body;
      },
      [](Json body) { return Json{{"docs", {{"a", 1}}}}; },
      [](Json) { return Json::array(); },
  };
  for (const auto& rewrite : rewrites) {
    es_.server.inject({.method = "POST", .path = "/_mget", .rewrite = rewrite});
    es_.server.clear_requests();
    EXPECT_EQ(value_error([&] { remove({"a", "b"}); }),
              "Elasticsearch retention recheck returned an invalid mget response");
    EXPECT_TRUE(es_.sent("POST", "/_bulk").empty());
  }
  EXPECT_EQ(es_.server.document_count(es_.collection), 5u);
}

// ---- current rows by identifier --------------------------------------------------------------

TEST_F(RetentionDeleteFixture, CurrentRowsAreReadInOneRealTimeMultiGet) {
  es_.server.clear_requests();
  const auto rows = run(scanner_->memory_row_reader()->read_memory_rows({"b", "gone", "", "a", "b"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "b");
  EXPECT_EQ(rows[0].content, "b");
  EXPECT_EQ(rows[0].metadata, memory("b", "alice", "tutor", "2025-01-01T00:00:00Z"));
  EXPECT_EQ(rows[1].id, "a");
  const auto mget = es_.sent("POST", "/_mget");
  ASSERT_EQ(mget.size(), 1u);
  EXPECT_EQ(Json::parse(mget[0].body), Json::parse(R"({"ids": ["b", "gone", "a"]})"));

  es_.server.clear_requests();
  EXPECT_TRUE(run(scanner_->read_memory_rows({""})).empty());
  EXPECT_TRUE(es_.server.requests().empty());
}

TEST(CurrentRows, AMissingMemoryIndexHasNoRows) {
  EsStore es;
  EXPECT_TRUE(run(es.scanner()->read_memory_rows({"a"})).empty());
}

TEST_F(RetentionDeleteFixture, AnUnreadableOrForeignAnswerIsNoGoneRow) {
  // A row that could not be read must never pass for a deleted one.
  const std::vector<std::pair<std::function<Json(Json)>, std::string>> cases = {
      {[](Json body) {
         body["docs"][0] = {{"_index", "memories"}, {"_id", "a"}, {"error", {{"type", "shard_not_available_exception"}}}};
         return body;
       },
       "Elasticsearch memory read returned a failed document"},
      {[](Json body) {
         body["docs"][0].erase("found");
         return body;
       },
       "Elasticsearch memory read returned an invalid mget response"},
      {[](Json body) {
         body["docs"][0]["_id"] = "e";
         return body;
       },
       "Elasticsearch memory read returned an invalid mget response"},
      {[](Json) { return Json::object(); }, "Elasticsearch memory read returned an invalid mget response"},
  };
  for (const auto& [rewrite, message] : cases) {
    es_.server.inject({.method = "POST", .path = "/_mget", .rewrite = rewrite});
    EXPECT_EQ(value_error([&] { run(scanner_->read_memory_rows({"a", "b"})); }), message);
  }
}

TEST_F(RetentionDeleteFixture, MalformedBulkAnswers) {
  const std::vector<std::pair<std::function<Json(Json)>, std::string>> cases = {
      {[](Json) { return Json::object(); }, "Elasticsearch retention delete returned an invalid bulk response"},
      {[](Json body) {
         body["items"].erase(1);
         return body;
       },
       "Elasticsearch retention delete returned an incomplete bulk response"},
      {[](Json body) {
         body["items"][0] = {{"index", body["items"][0]["delete"]}};
         return body;
       },
       "Elasticsearch retention delete returned an invalid bulk item"},
      {[](Json body) {
         body["items"][0]["delete"]["_id"] = "zzz";
         return body;
       },
       "Elasticsearch retention delete response identifiers do not match the request"},
      {[](Json body) {
         body["items"][1] = body["items"][0];
         return body;
       },
       "Elasticsearch retention delete response identifiers do not match the request"},
  };
  for (const auto& c : cases) {
    es_.server.inject({.method = "POST", .path = "/_bulk", .rewrite = c.first});
    EXPECT_EQ(value_error([&] { remove({"a", "b"}); }), c.second);
    seed();
  }
}

// ---- partition counts ---------------------------------------------------------------------------

TEST(PartitionCounts, CountsEveryPartitionPageByPage) {
  EsStore es;
  EXPECT_THROW(run(es.scanner()->count_partition_sizes(std::nullopt)), zelk::elasticsearch::NotFoundError);
  es.create_memory_index();
  auto scanner = es.scanner();
  EXPECT_EQ(run(scanner->count_partition_sizes(std::nullopt)), (std::map<std::string, std::int64_t>{}));

  for (int i = 0; i < 7; ++i) es.put("u" + std::to_string(i), memory("x", "u1", "a1", "2020-01-01T00:00:00Z"));
  Json recent = memory("x", "u2", "a1", "2020-01-01T00:00:00Z");
  recent["updated_at"] = "2025-06-01T00:00:00Z";
  es.put("recent", recent);
  es.put("assistant", memory("x", "a1", "u1", "2025-06-01T00:00:00Z", "assistant"));
  Json no_target = memory("x", "u3", "", "2025-06-01T00:00:00Z");
  no_target.erase("target");
  es.put("no-target", no_target);
  es.server.clear_requests();
  EXPECT_EQ(run(scanner->count_partition_sizes(std::nullopt)),
            (std::map<std::string, std::int64_t>{{"assistant:a1:u1", 1}, {"user:u1:a1", 7}, {"user:u2:a1", 1}}));
  const auto searches = es.sent("POST", "/memories/_search");
  ASSERT_EQ(searches.size(), 2u);  // the page of buckets, then the empty page
  EXPECT_FALSE(Json::parse(searches[0].body)["aggs"]["partition_counts"]["composite"].contains("after"));
  EXPECT_TRUE(Json::parse(searches[1].body)["aggs"]["partition_counts"]["composite"].contains("after"));
  EXPECT_EQ(run(scanner->count_partition_sizes(DateTime(2025, 1, 1))),
            (std::map<std::string, std::int64_t>{{"assistant:a1:u1", 1}, {"user:u2:a1", 1}}));
}

TEST(PartitionCounts, APageOfMoreBucketsThanAskedStopsTheCount) {
  EsStore es;
  es.create_memory_index();
  es.put("m", memory("x", "u1", "a1", "2020-01-01T00:00:00Z"));
  es.server.inject({.method = "POST", .path = "/_search", .rewrite = [](Json body) {
                      Json& buckets = body["aggregations"]["partition_counts"]["buckets"];
                      const Json bucket = buckets[0];
                      while (buckets.size() <= 1000) buckets.push_back(bucket);
                      return body;
                    }});
  EXPECT_EQ(value_error([&] { run(es.scanner()->count_partition_sizes(std::nullopt)); }),
            "Elasticsearch partition-count pagination returned more buckets than its page size.");
}

TEST(PartitionCounts, ACursorThatComesBackStopsTheCount) {
  EsStore es;
  es.create_memory_index();
  es.put("m", memory("x", "u1", "a1", "2020-01-01T00:00:00Z"));
  auto scanner = es.scanner();
  const Json first = {{"role", "a"}, {"source", "b"}, {"target", "c"}};
  const Json second = {{"target", "z"}, {"role", "a"}, {"source", "b"}};
  const std::vector<Json> keys = {first, second, {{"source", "b"}, {"target", "c"}, {"role", "a"}}};
  for (int i = 0; i < 3; ++i) {
    es.server.inject({.method = "POST", .path = "/_search", .nth = 1, .rewrite = [key = keys[i]](Json body) {
                        body["aggregations"]["partition_counts"]["after_key"] = key;
                        return body;
                      }});
  }
  EXPECT_EQ(value_error([&] { run(scanner->count_partition_sizes(std::nullopt)); }),
            "Elasticsearch partition-count pagination did not advance after_key.");

  Json buckets = Json::parse(R"([{"key": {"role": "a:b", "source": "c", "target": "t"}, "doc_count": 2},
                                 {"key": {"role": "a", "source": "b:c", "target": "t"}, "doc_count": 5},
                                 {"key": {"role": "a", "source": "b", "target": null}, "doc_count": 9},
                                 {"key": {"role": "a", "source": "b", "target": "t"}, "doc_count": "3"},
                                 {"key": {"role": "a", "source": "b", "target": "t"}},
                                 "not a bucket"])");
  std::map<std::string, std::int64_t> sizes;
  store::_merge_partition_count_buckets(sizes, buckets);
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"a:b:c:t", 5}}));
  EXPECT_FALSE(store::_extract_composite_after_key(Json::parse(R"({"aggregations": {"partition_counts": {"after_key": {}}}})")));
}

// ---- the caller's loop ------------------------------------------------------------------------------

// Counts the jobs handed to the workers of the environment it wraps.
class WorkerJobCount : public zelk::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void schedule(std::function<void()> work) override {
    ++jobs;
    EnvWrapper::schedule(std::move(work));
  }
  std::atomic<int> jobs{0};
};

// Every operation of the store awaits its requests on the caller's loop: none hands a request to a
// worker thread.
TEST(StoreOnTheCallersLoop, NoOperationHandsWorkToAWorker) {
  EsStore es;
  es.create_memory_index();
  for (const char* id : {"a", "b", "c"}) es.put(id, memory(id, "alice", "tutor", "2025-01-01T00:00:00Z"));
  auto scanner = es.scanner();
  auto counting = std::make_shared<WorkerJobCount>(zelk::current_env());
  zelk::ScopedEnv installed(counting);
  es.server.clear_requests();

  auto session = [&]() -> zelk::aio::Task<void> {
    auto lease = scanner->create_maintenance_lease("vector:memories");
    EXPECT_TRUE(co_await lease->acquire());
    EXPECT_TRUE(co_await lease->renew());
    std::size_t scanned = 0;
    for (std::int64_t page = 1;; ++page) {
      const std::size_t rows = (co_await scanner->scan_page(page, 2, std::nullopt)).size();
      if (rows == 0) break;
      scanned += rows;
    }
    EXPECT_EQ(scanned, 3u);
    const auto sizes = co_await scanner->count_partition_sizes(std::nullopt);
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"user:alice:tutor", 3}}));
    EXPECT_EQ((co_await scanner->read_memory_rows({"a", "gone"})).size(), 1u);
    const auto removed = co_await scanner->delete_retention_candidates(
        {row("a")}, DateTime::fromisoformat("2025-06-01T00:00:00+00:00"));
    EXPECT_EQ(removed.deleted_ids(), std::set<std::string>{"a"});
    co_await scanner->persist_maintenance_mutation_failures(
        mm::MemoryMaintenanceMutationResult({.failed_updated_memories = {row("b")}}));
    es.server.refresh_all();
    const auto retries = co_await scanner->load_maintenance_mutation_retries(10);
    EXPECT_EQ(record_ids(retries), std::vector<std::string>{"b/replace"});
    co_await scanner->resolve_maintenance_mutation_retries({"b"});
    EXPECT_TRUE(co_await lease->release());
    co_await scanner->close();
  };
  zelk::aio::EventLoop loop;
  loop.run_until_complete(session());
  loop.close();

  EXPECT_GE(es.server.requests().size(), 20u);
  EXPECT_EQ(counting->jobs.load(), 0);
}

}  // namespace
