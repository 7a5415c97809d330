// json.dumps text forms.
#include <zelk/py/json.hpp>
#include <zelk/py/str.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cases.hpp"
#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace {

using zelk::py::dumps;
using zelk::py::DumpsOptions;
using zelk::py::Separators;

// Results are compared as exact text, so spacing, key order and number form all count. Without
// sort_keys, keys keep their parsed order: b, a, e.
TEST(PyDumpsTest, MatchesPythonForms) {
  // Parsing from text shows that 2.0 stays a float after the round trip, and that 1e16 comes back
  // written as 1e+16.
  const zelk::Json doc = zelk::parse_json(
      R"({"b": [1, 2.0, 1e-05, 1e16, true, null], "a": {"z": "x", "y": []}, "e": {}})");
  // The string mixes multi-byte UTF-8, a quote, a backslash, the controls with short escapes, a
  // bare control byte and the DEL byte, so each escape rule is reached.
  const zelk::Json text = "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\b\f\r\x01\x7f/";
  zelk::py::testing::expect_texts({
      {dumps(doc),
       R"({"b": [1, 2.0, 1e-05, 1e+16, true, null], "a": {"z": "x", "y": []}, "e": {}})"},
      {dumps(doc, {.separators = Separators::compact()}),
       R"({"b":[1,2.0,1e-05,1e+16,true,null],"a":{"z":"x","y":[]},"e":{}})"},
      {dumps(doc, {.sort_keys = true}),
       R"({"a": {"y": [], "z": "x"}, "b": [1, 2.0, 1e-05, 1e+16, true, null], "e": {}})"},
      {dumps(zelk::parse_json(R"({"k": [1, {"m": null}], "e": []})"), {.indent = 2}),
       "{\n  \"k\": [\n    1,\n    {\n      \"m\": null\n    }\n  ],\n  \"e\": []\n}"},
      {dumps(zelk::parse_json(R"([1, [2]])"), {.indent = 0}), "[\n1,\n[\n2\n]\n]"},
      {dumps(text), R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \n\t\b\f\r\u0001\u007f/")"},
      {dumps(text, {.ensure_ascii = false}),
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \\\"q\\\" \\\\ \\n\\t\\b\\f\\r\\u0001\x7f/\""},
      {dumps(zelk::Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), -0.0})),
       "[NaN, Infinity, -Infinity, -0.0]"},
      {dumps(zelk::Json(18446744073709551615ULL)), "18446744073709551615"},
      {dumps(zelk::parse_json(R"({"\u00e9": 1, "z": 2, "a": 3})"), {.sort_keys = true}),
       R"({"a": 3, "z": 2, "\u00e9": 1})"},
  });
}

// Each call must raise the named error type.
TEST(PyDumpsTest, RefusesWhatPythonRefuses) {
  // allow_nan set to false turns a NaN, which is otherwise written as NaN, into a ValueError.
  EXPECT_THROW(dumps(zelk::Json(std::nan("")), {.allow_nan = false}), zelk::ValueError);
  // A byte that cannot start any UTF-8 sequence fails even inside an array beside a valid string.
  EXPECT_THROW(dumps(zelk::Json::array({"ok", "bad\xff"})), zelk::UnicodeError);
  // Object keys are checked too: a lead byte with no continuation byte fails.
  EXPECT_THROW(dumps(zelk::Json::object({{"bad\xc3", 1}})), zelk::UnicodeError);
}

TEST(PyTruthyTest, FollowsPythonTruthOfDecodedValues) {
  // Null, false, zero of every numeric kind, and empty strings, arrays and objects are false. A
  // single space, or a container that holds a false value, is true.
  const std::vector<std::pair<zelk::Json, bool>> cases{
      {nullptr, false}, {false, false}, {true, true}, {0, false}, {-1, true}, {0u, false},
      {0.0, false}, {0.5, true}, {"", false}, {" ", true}, {zelk::Json::array(), false},
      {zelk::Json::array({0}), true}, {zelk::Json::object(), false}, {{{"a", nullptr}}, true}};
  for (const auto& [value, expected] : cases) {
    // value.dump() names the failing case in the message.
    EXPECT_EQ(zelk::py::truthy(value), expected) << value.dump();
  }
}

}  // namespace
