/*
 * Tests Mem0ResponseProcessor, which turns the answers of Mem0 retrieve, single-memory, delete and
 * add calls into Chunk records. A row's id becomes the record id as text, memory becomes its
 * content, score its score, and the remaining fields its metadata with an event tag. Answers of
 * the wrong shape become error records whose id and timestamp come from the clock, or they raise.
 * The fixture's LogCapture lets each test check the exact lines at each level, cleared between
 * table cases.
 */
#include <zelk_testing/manual_env.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <zelk/py/datetime.hpp>
#include <zelk/errors.hpp>
#include "clients/mem0/core/mem0_response_processor.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::clients::mem0::core {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using zelk::Json;
using zelk_core::Chunk;

Json J(const char* text) { return Json::parse(text); }

// Builds a record as the processor should produce it; the score defaults to absent, as for rows
// without one.
Chunk record(std::string id, std::string content, const char* metadata,
             std::optional<double> score = std::nullopt) {
  return Chunk{std::move(id), std::move(content), J(metadata), score};
}

// An error record, without its clock-made id and timestamp.
struct ErrorRecord {
  std::string content;
  std::string error_type;
  // Default equality and the stream operator let gtest compare these records and print them in
  // failure messages.
  friend bool operator==(const ErrorRecord&, const ErrorRecord&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ErrorRecord& e) {
    return out << "ErrorRecord(" << e.content << ", " << e.error_type << ")";
  }
};

// Checks the clock-made parts first: an id of error_ followed by digits, event ERROR and no score.
// Then returns the rest for an exact comparison.
ErrorRecord error_of(const Chunk& chunk) {
  EXPECT_THAT(chunk.id, MatchesRegex("error_[0-9]+"));
  EXPECT_EQ(chunk.metadata.at("event"), "ERROR");
  EXPECT_FALSE(chunk.score.has_value());
  return {chunk.content, chunk.metadata.at("error_type").get<std::string>()};
}

class ResponseProcessor : public ::testing::Test {
 protected:
  Mem0ResponseProcessor processor_;
  zelk::testing::LogCapture cap_;

  std::vector<std::string> lines(const char* level) { return cap_.messages(level); }
};

// Metadata keeps the row's key order, and event RETRIEVE is appended unless the row carries its
// own event, which stays in place even as null. A map under "metadata" is merged: its values
// replace same-named row keys where they stand, and its other keys, even id and score, follow the
// event. The bag's own event is dropped. text and content never become the record's content.
TEST_F(ResponseProcessor, RowBecomesRecord) {
  struct Case {
    const char* name;
    const char* row;
    Chunk expected;
  };
  const Case cases[] = {
      {"numeric id, score kept, other fields to metadata",
       R"({"id":7,"memory":"tea","score":0.5,"user_id":"u"})",
       record("7", "tea", R"({"user_id":"u","event":"RETRIEVE"})", 0.5)},
      {"null id and no memory: empty texts, text/content are only metadata",
       R"({"id":null,"text":"t","content":"c","score":null})",
       record("", "", R"({"text":"t","content":"c","event":"RETRIEVE"})")},
      {"own event kept in its place, even null", R"({"id":"a","event":null,"memory":"m","hash":"h"})",
       record("a", "m", R"({"event":null,"hash":"h"})")},
      {"nested bag flattened: its keys win in place, new keys appended, its event dropped",
       R"({"id":"a","memory":"m","user_id":"row","metadata":{"user_id":"bag","event":"X","id":"bag-id","score":9},"created_at":"c"})",
       record("a", "m", R"({"user_id":"bag","created_at":"c","event":"RETRIEVE","id":"bag-id","score":9})")},
      {"null bag removed", R"({"id":"a","memory":"m","metadata":null})",
       record("a", "m", R"({"event":"RETRIEVE"})")},
      {"bag that is not a map stays", R"({"id":"a","memory":"m","metadata":"note"})",
       record("a", "m", R"({"metadata":"note","event":"RETRIEVE"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer handed over is taken apart into the record; a caller's own is read and left as
    // it was. Both give the same record.
    EXPECT_THAT(processor_.process_retrieve_response(Json::array({J(c.row)})), ElementsAre(c.expected));
    const Json kept = Json::array({J(c.row)});
    EXPECT_THAT(processor_.process_retrieve_response(kept), ElementsAre(c.expected));
    EXPECT_EQ(kept, Json::array({J(c.row)}));
    // A single-memory answer made of the same row gives the same record.
    EXPECT_EQ(processor_.process_single_memory_response(J(c.row)), c.expected);
  }
}

TEST_F(ResponseProcessor, RowThatNoRecordCanHoldIsRefused) {
  // A record's content is text and its score a number; the caller decides what to skip.
  for (const char* row : {R"({"id":"a","memory":null})", R"({"id":"a","memory":3})",
                          R"({"id":"a","memory":"m","score":"high"})"}) {
    SCOPED_TRACE(row);
    // The empty first row is skipped, so the refusal comes from the second row.
    EXPECT_THROW((void)processor_.process_retrieve_response(Json::array({J("{}"), J(row)})),
                 zelk::ValidationError);
  }
}

TEST_F(ResponseProcessor, RetrieveAnswerShapes) {
  struct Case {
    const char* answer;
    std::vector<std::string> ids;
    std::vector<std::string> debug_lines;
  };
  const std::string EMPTY = "Empty or None retrieve response";
  const std::string NOTHING = "No processable items extracted from retrieve response";
  // An empty or falsy answer (null, [], {}, "", 0) logs the empty line, while 5 logs that nothing
  // was extracted. Item numbers count only rows that were processed, so the object that is third
  // in the list is item 1. A results list wins even when empty, a null results lets memories be
  // read, and a bare object with memory is read as one row.
  const Case cases[] = {
      {"null", {}, {EMPTY}},
      {"[]", {}, {EMPTY}},
      {"{}", {}, {EMPTY}},
      {R"("")", {}, {EMPTY}},
      {"0", {}, {EMPTY}},
      {"5", {}, {NOTHING}},
      {R"(["text", 3, {"memory":"m"}])", {""}, {"Processed retrieve item 1 -> chunk id="}},
      {R"({"results":[],"data":[{"id":"d","memory":"m"}]})", {}, {NOTHING}},
      {R"({"results":null,"data":{"id":"x"},"memories":[{"id":"m1"},"skip",{"id":"m2"}]})",
       {"m1", "m2"},
       {"Processed retrieve item 1 -> chunk id=m1", "Processed retrieve item 2 -> chunk id=m2"}},
      {R"({"id":"x","memory":"m"})", {"x"}, {"Processed retrieve item 1 -> chunk id=x"}},
      {R"({"id":"x","score":1})",
       {},
       {"Unexpected retrieve dict shape. Available keys: ['id', 'score']", NOTHING}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    cap_.clear();
    std::vector<std::string> ids;
    for (const auto& chunk : processor_.process_retrieve_response(J(c.answer))) ids.push_back(chunk.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(lines("DEBUG"), c.debug_lines);
    // The INFO summary appears only when at least one record came out.
    if (c.ids.empty()) {
      EXPECT_TRUE(lines("INFO").empty());
    } else {
      EXPECT_THAT(lines("INFO"),
                  ElementsAre("Successfully processed " + std::to_string(c.ids.size()) + " memory chunks"));
    }
  }
}

TEST_F(ResponseProcessor, TextRetrieveAnswerBecomesErrorRecord) {
  // A plain text answer becomes exactly one error record that holds the text.
  auto chunks = processor_.process_retrieve_response(J(R"("server exploded")"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(error_of(chunks[0]), (ErrorRecord{"server exploded", "Unexpected response type"}));
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Retrieve response is str; converting to error chunk"));

  // The error record's metadata holds just these three keys, in this order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : chunks[0].metadata.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("event", "error_type", "timestamp"));
  // Local wall-clock time, no zone, microseconds only when non-zero.
  EXPECT_THAT(chunks[0].metadata["timestamp"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{6})?"));
}

// Local time is +07:00 and the clock is pinned at 2025-01-01T00:00:00.5Z. The id is therefore
// error_ plus whole epoch seconds, 1735689600, and the timestamp is local 07:00:00 with six-digit
// microseconds. An empty list answer gives an error record for both delete and add.
TEST_F(ResponseProcessor, ErrorRecordsReadTheClock) {
  zelk::testing::TimeZoneGuard zone("UTC-7");
  const auto at = zelk::py::DateTime::fromisoformat("2025-01-01T00:00:00.5+00:00").timestamp_us();
  zelk::testing::ManualEnvGuard clock(zelk::testing::wall_us(at));
  auto first = processor_.process_delete_ack_response(J("[]"));
  auto second = processor_.process_add_response(J("[]"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].id, "error_1735689600");
  EXPECT_EQ(second[0].id, first[0].id);  // one id per second
  EXPECT_EQ(first[0].metadata["timestamp"], "2025-01-01T07:00:00.500000");
}

// An answer with an id but no memory is accepted with empty content and keeps its own UPDATE
// event. An id with only a score, a row with no id, a list, and null are all refused, each logging
// one ERROR line whose text differs from the ValueError's.
TEST_F(ResponseProcessor, SingleMemoryAnswer) {
  const auto chunk =
      processor_.process_single_memory_response(J(R"({"id":"x","user_id":"u","event":"UPDATE"})"));
  EXPECT_EQ(chunk, record("x", "", R"({"user_id":"u","event":"UPDATE"})"));

  for (const char* answer : {R"({"memory":"m"})", R"({"id":"x","score":1})", R"(["id","memory"])", "null"}) {
    SCOPED_TRACE(answer);
    cap_.clear();
    try {
      (void)processor_.process_single_memory_response(J(answer));
      ADD_FAILURE() << "no error";
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), "Response does not contain required memory fields");
    }
    EXPECT_THAT(lines("ERROR"), ElementsAre("Response does not appear to be a valid memory object"));
  }
}

// A null acknowledgement yields no record. event_id becomes the record id and message the content,
// with a fixed text when message is absent. Text and lists are unexpected types. An object without
// a string event_id is an invalid acknowledgement, whose content renders the payload in Python
// dictionary style.
TEST_F(ResponseProcessor, DeleteAcknowledgement) {
  EXPECT_TRUE(processor_.process_delete_ack_response(Json()).empty());
  EXPECT_THAT(processor_.process_delete_ack_response(J(R"({"event_id":"e1"})")),
              ElementsAre(record("e1", "Delete in progress. This may take some time.",
                                 R"({"event":"DELETE","event_id":"e1"})")));
  EXPECT_THAT(processor_.process_delete_ack_response(J(R"({"message":"queued","event_id":"e2"})")),
              ElementsAre(record("e2", "queued", R"({"event":"DELETE","event_id":"e2"})")));

  struct Case {
    const char* payload;
    ErrorRecord expected;
  };
  const Case cases[] = {
      {R"("gone")", {"gone", "Unexpected response type"}},
      {"[1]", {"[1]", "Unexpected response type"}},
      {R"({"event_id":5})", {"{'event_id': 5}", "Invalid delete acknowledgement"}},
      {R"({"message":"ok"})", {"{'message': 'ok'}", "Invalid delete acknowledgement"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto chunks = processor_.process_delete_ack_response(J(c.payload));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(error_of(chunks[0]), c.expected);
  }
}

// Unlike other bad answers, an absent add answer raises RuntimeError, after logging the same text
// at ERROR under the processor's own logger.
TEST_F(ResponseProcessor, AbsentAddAnswerRaises) {
  try {
    (void)processor_.process_add_response(Json());
    ADD_FAILURE() << "no error";
  } catch (const zelk::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "No response received from Mem0 add operation");
  }
  EXPECT_THAT(lines("ERROR"), ElementsAre("No response received from Mem0 add operation"));
  EXPECT_EQ(cap_.records().back().logger, "Mem0ResponseProcessor");
}

// A list that mixes an object with text becomes one error record as a whole, and an empty list or
// a scalar gets no summary. An object without results still counts as one processed chunk. An
// acknowledgement needs a status of exactly "PENDING" and a string event_id; it replaces any
// results, and a present message becomes its content.
TEST_F(ResponseProcessor, AddAnswers) {
  const Chunk row_a = record("a", "likes tea", R"({"event":"ADD"})");
  const Chunk row_b = record("b", "likes rain", R"({"event":"UPDATE"})");
  struct Case {
    std::string answer;
    std::vector<Chunk> records;       // expected row and acknowledgement records
    std::vector<ErrorRecord> errors;  // expected error records, in place of records
    std::string info;                 // the summary line; empty when none
  };
  const std::string A = R"({"id":"a","memory":"likes tea","event":"ADD"})";
  const std::string B = R"({"id":"b","memory":"likes rain","event":"UPDATE"})";
  // A results value that is not a list is kept as the content, null rendered as None and a string
  // as itself, under the Invalid 'results' format type.
  const Case cases[] = {
      {"[]", {}, {{"[]", "Unexpected response type"}}, ""},
      {"5", {}, {{"5", "Unexpected response type"}}, ""},
      {R"([{"results":[]},"x"])", {}, {{"[{'results': []}, 'x']", "Unexpected response type"}}, ""},
      {"{}",
       {},
       {{"{}", "Missing 'results' key"}},
       "Processed 1 chunks from 1 response(s); total items seen=0"},
      {"[{\"results\":[" + A + "," + B + "]},{\"results\":[]}]",
       {row_a, row_b},
       {},
       "Processed 2 chunks from 2 response(s); total items seen=2"},
      {R"({"results":[]})", {}, {}, "Processed 0 chunks from 1 response(s); total items seen=0"},
      {R"({"status":"PENDING","event_id":"E"})",
       {record("E", "Memory processing has been queued for background execution",
               R"({"event":"ADD","status":"PENDING","event_id":"E"})")},
       {},
       "Processed 1 chunks from 1 response(s); total items seen=1"},
      {"{\"status\":\"PENDING\",\"event_id\":\"E\",\"message\":\"\",\"results\":[" + A + "]}",
       {record("E", "", R"({"event":"ADD","status":"PENDING","event_id":"E"})")},
       {},
       "Processed 1 chunks from 1 response(s); total items seen=1"},
      {R"({"status":"pending","event_id":"E"})",
       {},
       {{"{'status': 'pending', 'event_id': 'E'}", "Missing 'results' key"}},
       "Processed 1 chunks from 1 response(s); total items seen=0"},
      {R"({"status":"PENDING","event_id":5})",
       {},
       {{"{'status': 'PENDING', 'event_id': 5}", "Missing 'results' key"}},
       "Processed 1 chunks from 1 response(s); total items seen=0"},
      {R"({"results":null})",
       {},
       {{"None", "Invalid 'results' format"}},
       "Processed 1 chunks from 1 response(s); total items seen=0"},
      {R"({"results":"later"})",
       {},
       {{"later", "Invalid 'results' format"}},
       "Processed 1 chunks from 1 response(s); total items seen=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    cap_.clear();
    const auto chunks = processor_.process_add_response(J(c.answer.c_str()));
    if (c.errors.empty()) {
      EXPECT_EQ(chunks, c.records);
    } else {
      std::vector<ErrorRecord> errors;
      for (const auto& chunk : chunks) errors.push_back(error_of(chunk));
      EXPECT_EQ(errors, c.errors);
    }
    if (c.info.empty()) {
      EXPECT_TRUE(lines("INFO").empty());
    } else {
      EXPECT_THAT(lines("INFO"), ElementsAre(c.info));
    }
  }
}

// A non-object item inside results becomes an "Invalid result item" error record in its place. The
// DEBUG item numbers count positions, including that item. Rows without their own event are tagged
// RETRIEVE here too.
TEST_F(ResponseProcessor, AddResultsListMixesRowsAndErrorRecordsInOrder) {
  const auto chunks = processor_.process_add_response(
      J(R"({"results":[{"id":"a","memory":"m1"},"T",{"id":"b","memory":"m2"}]})"));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], record("a", "m1", R"({"event":"RETRIEVE"})"));
  EXPECT_EQ(error_of(chunks[1]), (ErrorRecord{"T", "Invalid result item"}));
  EXPECT_EQ(chunks[2], record("b", "m2", R"({"event":"RETRIEVE"})"));
  EXPECT_THAT(lines("DEBUG"), ElementsAre("[process_add_response] item 1 -> chunk id=a",
                                          "[process_add_response] Unexpected response type: str",
                                          "[process_add_response] item 3 -> chunk id=b"));
  EXPECT_THAT(lines("INFO"), ElementsAre("Processed 3 chunks from 1 response(s); total items seen=3"));
}

TEST_F(ResponseProcessor, EmptyRowsMakeNoRecordsAndOneWarning) {
  // An answer of empty rows would otherwise cost a whole record for every three bytes of it.
  std::string many = R"({"results":[)";
  for (int i = 0; i < 1000; ++i) many += "{},";
  many += R"({"id":"a","memory":"m"}]})";
  // The 1000 empty rows are dropped with a single warning, yet items seen still counts them: 1000
  // + 1 = 1001.
  const auto added = processor_.process_add_response(J(many.c_str()));
  EXPECT_EQ(added, (std::vector<Chunk>{record("a", "m", R"({"event":"RETRIEVE"})")}));
  EXPECT_THAT(lines("WARNING"),
              ElementsAre("Skipped 1000 empty rows of the answer: a row without fields holds no memory"));
  EXPECT_THAT(lines("INFO"), ElementsAre("Processed 1 chunks from 1 response(s); total items seen=1001"));
  cap_.clear();
  // Retrieve answers skip empty rows the same way and warn once with their count.
  const auto found = processor_.process_retrieve_response(J(R"({"results":[{},{"id":"b","memory":"n"},{}]})"));
  EXPECT_EQ(found, (std::vector<Chunk>{record("b", "n", R"({"event":"RETRIEVE"})")}));
  EXPECT_THAT(lines("WARNING"),
              ElementsAre("Skipped 2 empty rows of the answer: a row without fields holds no memory"));
  // Rows left out as the answers were read count with those still in them, per answer.
  cap_.clear();
  std::vector<zelk::JsonAnswer> answers;
  // Warnings add the second field to the empty rows found: 5 + 1 = 6 and 2 + 0 = 2. Items seen
  // adds every row: (5 + 2) + (2 + 1) = 10.
  answers.push_back({J(R"({"results":[{},{"id":"a","memory":"m"}]})"), 5});
  answers.push_back({J(R"({"results":[{"id":"b","memory":"n"}]})"), 2});
  const auto both = processor_.process_add_responses(std::move(answers));
  EXPECT_EQ(both, (std::vector<Chunk>{record("a", "m", R"({"event":"RETRIEVE"})"),
                                      record("b", "n", R"({"event":"RETRIEVE"})")}));
  EXPECT_THAT(lines("WARNING"),
              ElementsAre("Skipped 6 empty rows of the answer: a row without fields holds no memory",
                          "Skipped 2 empty rows of the answer: a row without fields holds no memory"));
  EXPECT_THAT(lines("INFO"), ElementsAre("Processed 2 chunks from 2 response(s); total items seen=10"));
}

// Payloads in a list are numbered from 1 in the DEBUG lines. A wrong results value is named by its
// Python type name, NoneType for null. A list nested as a payload is logged without the method
// prefix.
TEST_F(ResponseProcessor, AddDebugLinesNamePayloadAndType) {
  (void)processor_.process_add_response(
      J(R"([{"status":"PENDING","event_id":"E"},{"other":1},{"results":null}])"));
  EXPECT_THAT(lines("DEBUG"),
              ElementsAre("[process_add_response] payload #1 recognized as async add acknowledgement",
                          "[process_add_response] Missing 'results' key in payload #2",
                          "[process_add_response] Invalid 'results' format: NoneType"));
  cap_.clear();
  (void)processor_.process_add_response(J("[[]]"));
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Unexpected response type: list"));
}

}  // namespace
}  // namespace zelk_memory::clients::mem0::core
