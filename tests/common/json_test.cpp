/*
 * Tests zelk's JSON reading and checking. parse_json applies a depth limit, strict grammar and
 * errors giving the line, the column and the char offset. parse_json_answer drops only the empty
 * rows of an answer's row list. A JsonListLimit stops reading at the first entry past a path's
 * limit. Later duplicate keys replace earlier ones in place. json_nests_deeper_than,
 * find_non_finite_number and check_caller_tree measure a built tree. hostile_json's deep_json and
 * deep_json_text build the very deep inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_testing/hostile_json.hpp>

namespace {

using zelk::Json;

using zelk::testing::deep_json;
using zelk::testing::deep_json_text;

TEST(JsonTest, DecodingRefusesTextsNestedDeeperThanTheLimit) {
  // Text exactly at the limit reads back and dumps to itself; one level more is refused.
  EXPECT_EQ(zelk::parse_json(deep_json_text(zelk::MAX_JSON_DEPTH)).dump(), deep_json_text(zelk::MAX_JSON_DEPTH));
  EXPECT_THROW(zelk::parse_json(deep_json_text(zelk::MAX_JSON_DEPTH + 1)), zelk::JsonDecodeError);
  // Hostile answers: 200 KB of openings, never closed; maps nested 100,000 deep.
  EXPECT_THROW(zelk::parse_json(deep_json_text(200000, false)), zelk::JsonDecodeError);
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{\"a\":";
  EXPECT_THROW(zelk::parse_json(maps + "1" + std::string(100000, '}')), zelk::JsonDecodeError);
  // The second argument replaces the default limit: three levels are refused at a limit of two.
  EXPECT_THROW(zelk::parse_json(deep_json_text(3), 2), zelk::JsonDecodeError);
  // Depth is nesting, not the count of containers.
  EXPECT_NO_THROW(zelk::parse_json("[[1],[2],{\"a\":[3]}]", 3));
  EXPECT_THROW(zelk::parse_json("[1,"), zelk::JsonDecodeError);
  // The same over-deep text is caught above as a decode error and here as a nesting error.
  EXPECT_THROW(zelk::parse_json(deep_json_text(zelk::MAX_JSON_DEPTH + 1)), zelk::JsonNestingError);
}

TEST(JsonTest, DecodingIsStrictJson) {
  struct Case {
    std::string text;
    std::string outcome;  // the compact dump, or the decode error's text
  } cases[] = {
      {"\xEF\xBB\xBF {\"a\": [1, -2, 2.5e1, \"\\u00e9\\ud83d\\ude00\"]} ", "{\"a\":[1,-2,25.0,\"\u00e9\U0001F600\"]}"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1e-400", "0.0"},
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,\n]", "Expecting value: line 2 column 1 (char 4)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"[-Infinity]", "Expecting value: line 1 column 2 (char 1)"},
      {"1e400", "Number out of range: line 1 column 1 (char 0)"},
      {"\"\\ud800x\"", "Unpaired surrogate in \\uXXXX escape: line 1 column 2 (char 1)"},
      {"\"\xC0\x80\"", "Invalid UTF-8 byte at: line 1 column 2 (char 1)"},
      {"\"\xED\xA0\x80\"", "Invalid UTF-8 byte at: line 1 column 2 (char 1)"},
      // Nothing after the value is ignored, a NUL byte included.
      {std::string("{}\0{\"more\": 1}", 14), "Extra data: line 1 column 3 (char 2)"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = zelk::parse_json(c.text).dump();
    } catch (const zelk::JsonDecodeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome) << c.text;
  }
  // A non-negative integer is kept as unsigned.
  EXPECT_TRUE(zelk::parse_json("[7]")[0].is_number_unsigned());
}

TEST(JsonTest, AnswerReadingLeavesOutOnlyTheEmptyRowsOfTheRowList) {
  using zelk::AnswerRows;
  struct Case {
    std::string text;
    AnswerRows rows;
    std::string value;  // the compact dump of what is kept
    std::size_t empty_rows;
  } cases[] = {
      {R"({"results": [{}, {"id": "a"}, { }, {"b": {}}, {}], "data": [{}]})", AnswerRows::RESULTS,
       R"({"results":[{"id":"a"},{"b":{}}],"data":[{}]})", 3},
      {"[{}, {\n}, [{}], {}]", AnswerRows::RESULTS_OR_LIST, "[[{}]]", 3},
      {"[{}, {}]", AnswerRows::RESULTS, "[{},{}]", 0},
      {"[{}]", AnswerRows::RESULTS_OR_LIST, "[]", 1},
      {R"({"x": {"results": [{}]}, "results": []})", AnswerRows::RESULTS, R"({"x":{"results":[{}]},"results":[]})", 0},
      // The later "results" is the one kept, and only its rows count.
      {R"({"results": [{}, {}], "results": [{}, 1]})", AnswerRows::RESULTS, R"({"results":[1]})", 1},
      {R"({"results": [{}], "results": {}})", AnswerRows::RESULTS, R"({"results":{}})", 0},
  };
  for (const Case& c : cases) {
    const zelk::JsonAnswer read = zelk::parse_json_answer(c.text, c.rows);
    EXPECT_EQ(read.value.dump(), c.value) << c.text;
    EXPECT_EQ(read.empty_rows, c.empty_rows) << c.text;
  }
  // What the ordinary reading refuses, this one refuses with the same words.
  for (const char* text : {"[{},]", "[{}", "[{} {}]", "[{},{}", "{\"results\": [{}, x]}", "[{}]]", "[{\"a\"}]"}) {
    for (AnswerRows rows : {AnswerRows::RESULTS, AnswerRows::RESULTS_OR_LIST}) {
      std::string expected;
      std::string got;
      try {
        zelk::parse_json(text);
      } catch (const zelk::JsonDecodeError& e) {
        expected = e.what();
      }
      try {
        zelk::parse_json_answer(text, rows);
      } catch (const zelk::JsonDecodeError& e) {
        got = e.what();
      }
      // Every one of these texts must really be refused, so an empty message on both sides cannot
      // pass as agreement.
      EXPECT_FALSE(expected.empty()) << text;
      EXPECT_EQ(got, expected) << text;
    }
  }
  // The third argument is a depth limit: "[{}]" is two deep and refused before any row is dropped.
  EXPECT_THROW(zelk::parse_json_answer("[{}]", AnswerRows::RESULTS_OR_LIST, 1), zelk::JsonNestingError);
}

TEST(JsonTest, AListLimitStopsTheReadingAtTheFirstEntryPastIt) {
  // The path names the list under hits, then hits, which may hold at most two entries.
  const zelk::JsonListLimit hits{{"hits", "hits"}, 2};
  // Within the limit, and for lists elsewhere, the reading is parse_json's.
  for (const char* text : {R"({"hits": {"hits": [1, [2, 3, 4]], "total": [1, 2, 3]}, "more": [1, 2, 3]})",
                           R"({"hits": {"hits": {"a": 1, "b": 2, "c": 3}}})", R"({"hits": [1, 2, 3]})",
                           R"({"x": {"hits": {"hits": [1, 2, 3]}}})", R"([{"hits": {"hits": [1, 2, 3]}}])",
                           R"({"hits": {"hits": [1]}, "hits": {"hits": [1, 2]}})"}) {
    // A nested list counts as one entry, an object at the path is not limited, the same path
    // elsewhere is not the one named, and two duplicate lists within the limit read normally.
    EXPECT_EQ(zelk::parse_json(text, hits), zelk::parse_json(text)) << text;
  }
  // Past it the reading stops: what follows the entry past the limit is never read, not even
  // to find that it is no JSON.
  for (const char* text : {R"({"hits": {"hits": [{}, {}, {}]}})", R"({"hits": {"hits": [1, 2, 3, oops)",
                           R"({"hits": {"hits": [1, 2]}, "hits": {"hits": [1, 2, 3]}})"}) {
    try {
      zelk::parse_json(text, hits);
      ADD_FAILURE() << text;
    } catch (const zelk::JsonListLimitError& error) {
      EXPECT_STREQ(error.what(), "the list at hits.hits holds more than 2 entries") << text;
    }
  }
  // An empty path names the top-level value: "[[1, 2]]" holds one entry and passes, while "[1, 2]"
  // holds two.
  const zelk::JsonListLimit root{{}, 1};
  EXPECT_EQ(zelk::parse_json("[[1, 2]]", root), zelk::parse_json("[[1, 2]]"));
  EXPECT_THROW(zelk::parse_json("[1, 2]", root), zelk::JsonListLimitError);
  // A limit of zero refuses a list with any entry.
  EXPECT_THROW(zelk::parse_json(R"({"h": [0]})", zelk::JsonListLimit{{"h"}, 0}), zelk::JsonListLimitError);
  // Errors before the limit are parse_json's.
  EXPECT_THROW(zelk::parse_json(R"({"hits": {"hits": [1 oops)", hits), zelk::JsonDecodeError);
}

TEST(JsonTest, LaterDuplicateKeysReplaceEarlierOnesInPlace) {
  // Past a few dozen members duplicates are found through an index; both ways must agree.
  for (int members : {3, 100}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k1\": {\"x\": []}, \"k0\": \"last\", \"k1\": null}";
    // The later k1 and k0 take over the first slots in place, so the size stays equal to members,
    // k0 and k1 stay first, and the last value wins: k1 becomes null after first holding an
    // object.
    Json parsed = zelk::parse_json(text);
    ASSERT_EQ(parsed.size(), static_cast<std::size_t>(members));
    EXPECT_EQ(parsed.begin().key(), "k0");
    EXPECT_EQ(parsed["k0"], "last");
    EXPECT_TRUE(parsed["k1"].is_null());
    EXPECT_EQ(std::next(parsed.begin()).key(), "k1");
    EXPECT_EQ(parsed["k2"], 2);
  }
}

TEST(JsonTest, MembersKeepTheirValuesAndOrderAsTheirMapGrows) {
  // Nested values read before the map grows past each of its sizes, duplicates among the later keys.
  const std::string nested = R"({"list": [1, {"x": "y"}], "map": {"z": [true, null]}})";
  std::string text = "{\"first\": " + nested;
  // Every seventh key holds the nested value, so k63 does; 70 keys plus "first" give 71 members,
  // the closing duplicate k3 adding none.
  for (int i = 0; i < 70; ++i) text += ", \"k" + std::to_string(i) + "\": " + (i % 7 == 0 ? nested : std::to_string(i));
  text += ", \"k3\": " + nested + "}";
  Json parsed = zelk::parse_json(text);
  ASSERT_EQ(parsed.size(), 71u);
  EXPECT_EQ(parsed.begin().key(), "first");
  EXPECT_EQ(parsed["first"], zelk::parse_json(nested));
  EXPECT_EQ(parsed["first"]["list"][1]["x"], "y");
  EXPECT_EQ(parsed["k63"], zelk::parse_json(nested));
  EXPECT_EQ(parsed["k3"], zelk::parse_json(nested));
  // The replaced k3 stays fifth: after first, k0, k1 and k2.
  EXPECT_EQ(std::next(parsed.begin(), 4).key(), "k3");
  // The dump ends with the last new key, k69 and its value, whose 9 characters close the text.
  EXPECT_EQ(parsed.dump().find(R"("k69":69})"), parsed.dump().size() - 9);
}

TEST(JsonTest, NestingIsMeasuredWithoutRecursion) {
  struct Case {
    const char* text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"1", 0, false},        {"[]", 0, true},  {"[]", 1, false},        {"{}", 1, false},
      {"[[],[[]]]", 2, true}, {"[[],[[]]]", 3, false}, {R"({"a":[1,{"b":[]}],"c":2})", 4, false},
      {R"({"a":[1,{"b":[]}],"c":2})", 3, true}, {R"([1,"x",null])", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelk::json_nests_deeper_than(Json::parse(c.text), c.limit), c.deeper) << c.text << " " << c.limit;
  }
  // A 100,000-level tree is measured with no stack overflow and found deeper than 256, while
  // exactly 256 levels is not.
  const Json deep = deep_json(100000);
  EXPECT_TRUE(zelk::json_nests_deeper_than(deep, 256));
  EXPECT_FALSE(zelk::json_nests_deeper_than(deep_json(256), 256));
}

TEST(JsonTest, NonFiniteNumbersAreFoundAnywhereInATree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The text "nan" and a large finite number are not flagged; nothing found returns null.
  EXPECT_EQ(zelk::find_non_finite_number(Json::parse(R"({"a":[1,2.5,{"b":-1e308}],"c":"nan"})")), nullptr);
  for (double bad : {nan, inf, -inf}) {
    Json tree = Json::parse(R"({"a":[1,{"b":null}]})");
    tree["a"][1]["b"] = bad;
    const Json* found = zelk::find_non_finite_number(tree);
    ASSERT_NE(found, nullptr);
    // The result points at the offending node inside the tree itself, not at a copy.
    EXPECT_EQ(found, &tree["a"][1]["b"]);
  }
  EXPECT_NE(zelk::find_non_finite_number(Json(nan)), nullptr);
}

TEST(JsonTest, CallerTreesAreRefusedByName) {
  auto message = [](const Json& tree) {
    try {
      // The name given here opens each refusal message, and 256 is the depth allowed.
      zelk::check_caller_tree(tree, "metadata", 256);
      return std::string("accepted");
    } catch (const zelk::ValueError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(message(deep_json(256)), "accepted");
  EXPECT_EQ(message(deep_json(257)), "metadata nest deeper than 256 levels");
  EXPECT_EQ(message(deep_json(100000)), "metadata nest deeper than 256 levels");
  // A non-finite number is named in the message as it prints, here -inf; the depth check uses the
  // same limit, 256 levels passing and 257 not.
  EXPECT_EQ(message(deep_json(3, "k", -std::numeric_limits<double>::infinity())),
            "metadata hold -inf, which JSON cannot carry");
  EXPECT_EQ(message(Json{{"k", std::nan("")}}), "metadata hold nan, which JSON cannot carry");
}

}  // namespace
