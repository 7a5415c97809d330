// Listing one page, and the scope scan that delete and update stand on.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include <zelk/http/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_base_test {
namespace {

using zelk::testing::LogCapture;

// Wraps an HTTPStatusError in an exception_ptr so that a scripted engine can rethrow it later. The
// error carries a response with the given status and body, and its message is "status " plus the
// code, for example "status 404".
std::exception_ptr http_status(int status, std::string body) {
  zelk::http::Response response;
  response.status = status;
  response.body = std::move(body);
  return std::make_exception_ptr(zelk::http::HTTPStatusError("status " + std::to_string(status), response));
}

// The page and page_size reach get_all exactly as given (3 and 7, not recomputed), together with
// version "v2". The start line logs every argument, with the scope set shown as the default
// {'USER'} because none was passed.
TEST(Mem0ListTest, ListingSendsThePageAsGivenAndLogsItsArguments) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->answer("get_all", Json{{"results", Json::array({row("m1", "tea")})}});
  TestClient client(engine);
  LogCapture cap;
  // The debug line renders these keywords as ['tea', 'green'].
  auto chunks = run(client.list_memories({.user_id = "u1",
                                          .agent_id = "a1",
                                          .keywords = zelk_memory::clients::Keywords{std::vector<std::string>{"tea", "green"}},
                                          .page = 3,
                                          .page_size = 7}));
  EXPECT_EQ(ids_of(chunks), (std::vector<std::string>{"m1"}));
  auto call = engine->calls_of("get_all").at(0);
  EXPECT_EQ(call["page"], 3);
  EXPECT_EQ(call["page_size"], 7);
  EXPECT_EQ(call["version"], "v2");
  // This only checks that "keywords" appears somewhere in the serialized filters, not the exact
  // shape of the filter.
  EXPECT_NE(call["filters"].dump().find("keywords"), std::string::npos);
  EXPECT_TRUE(cap.contains("DEBUG",
                           "[list_memories] Starting with: user_id=u1, agent_id=a1, scopes={'USER'}, "
                           "page=3, page_size=7, keywords=['tea', 'green']"));
  EXPECT_TRUE(cap.contains("INFO", "[list_memories] Completed successfully"));
}

// There are four rows and one repeated id. The expected result puts the important row first
// although it is the oldest, then the others by created_at, newest first. The second "new" row is
// dropped, so four rows give three ids.
TEST(Mem0ListTest, ImportantMemoriesFirstThenNewestFirst) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->answer("get_all", Json{{"results", Json::array({
      row("old", "a", {{"created_at", "2024-01-01T00:00:00+00:00"}}),
      row("new", "b", {{"created_at", "2024-03-01T00:00:00+00:00"}}),
      row("imp", "c", {{"is_important", true}, {"created_at", "2023-01-01T00:00:00+00:00"}}),
      row("new", "b again", {{"created_at", "2024-03-01T00:00:00+00:00"}}),
  })}});
  TestClient client(engine);
  EXPECT_EQ(ids_of(run(client.list_memories({.user_id = "u1"}))),
            (std::vector<std::string>{"imp", "new", "old"}));
}

// Every case gets an engine that answers an empty page, so an empty result alone cannot tell the
// cases apart. The get_all count and the presence of a failure warning do.
TEST(Mem0ListTest, EmptyAnswersAndMissingTreesEndWithoutTheSuccessLine) {
  struct Case {
    std::string name;
    zelk_memory::clients::ListMemoriesOptions options;
    bool engine_called;
    bool failure_line;
  };
  // An empty page still calls the engine. A bad end_time, or a blank user_id with metadata,
  // returns before any engine call and without a failure warning. A blank user_id with no metadata
  // also skips the engine, but it logs a "[list_memories] Failed: " warning.
  const std::vector<Case> cases{
      {"empty page", {.user_id = "u1"}, true, false},
      {"invalid time window", {.user_id = "u1", .metadata = Json{{"end_time", "soon"}}}, false, false},
      {"blank identifiers with metadata", {.user_id = "  ", .metadata = Json::object()}, false, false},
      {"blank identifiers alone: the request refuses no tree", {.user_id = "  "}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedRoad>();
    engine->answer("get_all", Json{{"results", Json::array()}});
    TestClient client(engine);
    LogCapture cap;
    EXPECT_TRUE(run(client.list_memories(c.options)).empty());
    EXPECT_EQ(engine->count("get_all"), c.engine_called ? 1u : 0u);
    EXPECT_FALSE(cap.contains("INFO", "[list_memories] Completed successfully"));
    bool failed = false;
    // rfind at position 0 tests for a prefix, so any warning that begins with "[list_memories]
    // Failed: " counts.
    for (const auto& w : cap.messages("WARNING")) failed |= w.rfind("[list_memories] Failed: ", 0) == 0;
    EXPECT_EQ(failed, c.failure_line);
  }
}

// With no identifiers at all, listing returns empty before it logs anything or builds the engine
// client (init_calls stays 0), so the scripted 404 is never reached. Once agent_id is set, the 404
// comes out of the call.
TEST(Mem0ListTest, NoIdentifiersAndHttpStatusErrors) {
  auto engine = std::make_shared<ScriptedRoad>();
  engine->fail_with("get_all", http_status(404, "not found"));
  TestClient client(engine);
  LogCapture cap;
  EXPECT_TRUE(run(client.list_memories({})).empty());
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(client.init_calls, 0);
  // Listing has no end-of-pages rule: a 404 is the caller's.
  EXPECT_THROW(run(client.list_memories({.agent_id = "a1"})), zelk::http::HTTPStatusError);
}

// A get_all that answers full pages of new identifiers whatever it is asked.
ScriptedRoad::Handler endless_pages() {
  // The counter is held by shared_ptr, so every copy of the returned handler advances the same
  // count. Page n yields ids "n-0" through "n-99", so each page brings 100 ids never seen before.
  auto served = std::make_shared<int>(0);
  return [served](const Json&) {
    Json results = Json::array();
    for (int i = 0; i < 100; ++i) results.push_back(row(std::to_string(*served) + "-" + std::to_string(i), "x"));
    ++*served;
    return Json{{"results", results}};
  };
}

// The requests field counts only the scan's own get_all calls. The extra 1 in the check below is
// the get_all made by the list_memories warm-up.
TEST(Mem0ScopeScanTest, PagesUntilAShortEmptyOrMissingPage) {
  struct Case {
    std::string name;
    int stored;
    std::exception_ptr third_page_failure;  // null: the stored rows answer
    std::size_t requests;
    std::size_t records;
  };
  // A short or empty final page ends the scan normally. A 404 on page 3 is read as the end of the
  // data and keeps the 200 rows already read. A 500 on page 3 throws away everything and yields no
  // records.
  const std::vector<Case> cases{
      {"short last page", 250, nullptr, 3, 250},
      {"empty last page", 200, nullptr, 3, 200},
      {"404 after page 1 ends the data", 200, http_status(404, "gone"), 3, 200},
      {"another status drops everything", 250, http_status(500, "down"), 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = std::make_shared<ScriptedRoad>();
    auto stored = rows(c.stored);
    auto pager = ScriptedRoad::paged(stored);
    // Page 3 rethrows the case's failure when one is set; every other request is answered from the
    // stored rows by the pager.
    engine->on("get_all", [&, pager](const Json& arguments) {
      if (arguments["page"] == 3 && c.third_page_failure) std::rethrow_exception(c.third_page_failure);
      return pager(arguments);
    });
    TestClient client(engine);
    // The warm-up call has to come before the capture and the scan, so that neither its log lines
    // nor its effects mix into the checks.
    run(client.list_memories({.user_id = "u1"}));  // builds the engine client
    LogCapture cap;
    auto records = run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY));
    EXPECT_EQ(engine->count("get_all"), 1 + c.requests);
    ASSERT_EQ(records.size(), c.records);
    if (!records.empty()) {
      // Records keep the stored order and hold only memory_id, content and metadata. The first is
      // therefore m0 and the last is m followed by records minus one, for example m249 when 250
      // are stored.
      EXPECT_EQ(records.front().dump(), R"({"memory_id":"m0","content":"memory 0","metadata":{}})");
      EXPECT_EQ(records.back()["memory_id"], "m" + std::to_string(c.records - 1));
    }
    auto calls = engine->calls_of("get_all");
    // Scan requests use the client's default page size, not one taken from the earlier listing.
    EXPECT_EQ(calls.back()["page_size"], TestClient::DEFAULT_MEMORIES_PAGE_SIZE);
    // The case name picks which log line to check. Names starting with "404" expect the debug
    // end-of-pages line; names starting with "another" expect the error line with the status and
    // the body.
    if (c.name.rfind("404", 0) == 0) {
      EXPECT_TRUE(cap.contains("DEBUG", "get_all returned HTTP 404 on page 3; end of paginated results."));
    }
    if (c.name.rfind("another", 0) == 0) EXPECT_TRUE(cap.contains("ERROR", "HTTP error 500 at page 3: down"));
  }
}

// An engine tells the end of its pages its own way: here its own error type ends the scan, and an
// HTTP 404 (a missing index, say) is no end of pages and reaches the caller.
TEST(Mem0ScopeScanTest, TheEngineReadsItsOwnEndOfPages) {
  // The page reader below recognises only this local type. For any other exception it returns
  // nullopt.
  struct Exhausted : std::runtime_error {
    Exhausted() : std::runtime_error("exhausted") {}
  };
  auto engine = std::make_shared<ScriptedRoad>();
  // The reader turns an exception and a page number into a PageRefusal. Returning nullopt declines
  // the error, and the 500 later in this test then escapes the scan, unlike the empty result seen
  // without a reader.
  engine->page_error_reader = [](const std::exception& error,
                                 std::int64_t page) -> std::optional<zelk_memory::clients::mem0::PageRefusal> {
    if (dynamic_cast<const Exhausted*>(&error) == nullptr) return std::nullopt;
    return zelk_memory::clients::mem0::PageRefusal{.end_of_pages = true,
                                                         .message = "no page " + std::to_string(page)};
  };
  auto pager = ScriptedRoad::paged(rows(100));
  // Page 2 throws Exhausted, so the scan keeps page 1's 100 rows and logs the refusal message "no
  // page 2" at debug level.
  engine->on("get_all", [pager](const Json& arguments) -> Json {
    if (arguments["page"] == 2) throw Exhausted();
    return pager(arguments);
  });
  TestClient client(engine);
  run(client.list_memories({.user_id = "u1"}));
  LogCapture cap;
  EXPECT_EQ(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).size(), 100u);
  EXPECT_TRUE(cap.contains("DEBUG", "no page 2"));

  // The reader declines this HTTPStatusError, so the 500 is thrown out of the scan instead of
  // being logged and swallowed.
  engine->fail_with("get_all", http_status(500, "down"));
  EXPECT_THROW(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)), zelk::http::HTTPStatusError);
}

TEST(Mem0ScopeScanTest, FirstPageFailuresAndOddAnswers) {
  auto engine = std::make_shared<ScriptedRoad>(true);
  TestClient client(engine);
  run(client.list_memories({.user_id = "u1"}));
  LogCapture cap;

  // A 404 on the first page is not taken as the end of the pages. The scan returns empty and logs
  // an error line that carries the response body.
  engine->fail_with("get_all", http_status(404, "no such user"));
  EXPECT_TRUE(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).empty());
  EXPECT_TRUE(cap.contains("ERROR", "HTTP error 404 at page 1: no such user"));

  // Rows placed under "data" instead of "results" give no records.
  engine->answer("get_all", Json{{"data", Json::array({row("m1", "x")})}});
  EXPECT_TRUE(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).empty());

  // A bare array where a map is expected fails the scan with an AttributeError that names a 'list'
  // object.
  engine->answer("get_all", Json::array({row("m1", "x")}));
  try {
    run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY));
    ADD_FAILURE() << "a bare list must fail the scan";
  } catch (const zelk::AttributeError& error) {
    EXPECT_STREQ(error.what(), "'list' object has no attribute 'get'");
  }

  // A start_time that cannot be read empties the scan before any request is made, which the
  // unchanged get_all count shows.
  const auto before = engine->count("get_all");
  EXPECT_TRUE(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY,
                                                    Json{{"start_time", "yesterday"}}))
                  .empty());
  EXPECT_EQ(engine->count("get_all"), before);
}

TEST(Mem0ScopeScanTest, EngineIgnoringPagesCannotKeepTheScanGoing) {
  // The same full page every time: the repeat ends the scan.
  auto same = std::make_shared<ScriptedRoad>();
  // The same 100 rows come back every time, so page 2 adds no unseen id. The scan stops after 2
  // requests with 100 records.
  auto page = rows(100);
  same->on("get_all", [page](const Json&) { return Json{{"results", page}}; });
  TestClient client(same);
  run(client.list_memories({.user_id = "u1"}));
  LogCapture cap;
  EXPECT_EQ(run(client._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).size(), 100u);
  EXPECT_EQ(same->count("get_all"), 1u + 2u);
  EXPECT_TRUE(cap.contains("WARNING", "get_all page 2 adds no memory not seen on an earlier page; ending the scan."));

  // Two full pages in turn, whatever the page number: the third page adds nothing new.
  auto turns = std::make_shared<ScriptedRoad>();
  auto served = std::make_shared<int>(0);
  turns->on("get_all", [served](const Json&) {
    Json results = Json::array();
    // Turn alternates 0, 1, 0, so page 3 repeats page 1's ids. That gives 200 records from 3
    // requests.
    const int turn = (*served)++ % 2;
    for (int i = 0; i < 100; ++i) results.push_back(row(std::to_string(turn) + "-" + std::to_string(i), "x"));
    return Json{{"results", results}};
  });
  TestClient alternating(turns);
  run(alternating.list_memories({.user_id = "u1"}));
  EXPECT_EQ(run(alternating._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).size(), 200u);
  EXPECT_EQ(turns->count("get_all"), 1u + 3u);
  EXPECT_TRUE(cap.contains("WARNING", "get_all page 3 adds no memory not seen on an earlier page; ending the scan."));

  // New identifiers on every page: the page bound ends it.
  auto endless = std::make_shared<ScriptedRoad>();
  endless->on("get_all", endless_pages());
  TestClient bounded(endless);
  // With the bound set to 3 and 100 fresh ids per page, the scan stops at 300 records after 3
  // requests, plus the warm-up call.
  bounded.set_max_scan_pages(3);
  run(bounded.list_memories({.user_id = "u1"}));
  EXPECT_EQ(run(bounded._get_all_memories_in_scope("u1", std::nullopt, USER_ONLY)).size(), 300u);
  EXPECT_EQ(endless->count("get_all"), 1u + 3u);
  EXPECT_TRUE(cap.contains("WARNING", "get_all scan stopped after 3 pages; the engine may ignore paging."));
}

TEST(Mem0ScopeScanTest, MemoryRecordsKeepOnlyIdentifierTextAndMetadata) {
  // Only three fields survive. The id, of any JSON type, becomes memory_id; memory becomes
  // content; metadata is copied over, while score and hash are dropped. A missing id or memory
  // becomes null. Missing metadata becomes {}, but an explicit null stays null.
  auto records = TestClient::_memory_records_from_results(
      {Json{{"id", 7}, {"memory", "x"}, {"score", 0.3}, {"hash", "h"}},
       Json{{"memory", "no id"}, {"metadata", nullptr}},
       Json{{"id", "m1"}, {"metadata", {{"source", "u1"}}}}});
  EXPECT_EQ(records[0].dump(), R"({"memory_id":7,"content":"x","metadata":{}})");
  EXPECT_EQ(records[1].dump(), R"({"memory_id":null,"content":"no id","metadata":null})");
  EXPECT_EQ(records[2].dump(), R"({"memory_id":"m1","content":null,"metadata":{"source":"u1"}})");
  try {
    // A row that is a string, not a map, throws an AttributeError that names a 'str' object.
    TestClient::_memory_records_from_results({Json("row")});
    ADD_FAILURE() << "a row that is not a map must fail";
  } catch (const zelk::AttributeError& error) {
    EXPECT_STREQ(error.what(), "'str' object has no attribute 'get'");
  }
}

}  // namespace
}  // namespace mem0_base_test
