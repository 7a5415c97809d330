#pragma once
// Dynamic JSON with insertion-ordered objects: key order is observable on the wire and in
// metadata, so it is kept.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zelk/errors.hpp>
#include <zelk/value.hpp>

namespace zelk {

// A JSON text nesting deeper than its reader allows: a decode error like any other for callers
// that only tell JSON from not-JSON, and its own type for those that refuse it differently.
class JsonNestingError : public JsonDecodeError {
 public:
  using JsonDecodeError::JsonDecodeError;
  std::string_view kind() const noexcept override { return "JsonDecodeError"; }
};

// "maximum JSON nesting depth of <max_depth> exceeded": the text of every refusal of a too
// deep value, reading or writing.
std::string json_nesting_message(std::size_t max_depth);

// Parses strict JSON (RFC 8259; a leading byte order mark is skipped). JsonDecodeError for text
// that is not JSON or not UTF-8 ("Expecting value: line 1 column 1 (char 0)"), JsonNestingError
// for text that nests deeper than `max_depth`, found while reading (nothing deeper is ever
// built). Non-negative integers are unsigned numbers.
Json parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Where an engine's answer keeps its rows: the list that is the answer's "results" member, and,
// for answers that may be a bare list of rows, the answer itself when it is a list.
enum class AnswerRows { RESULTS, RESULTS_OR_LIST };

// An answer read without its empty rows, and how many there were.
struct JsonAnswer {
  Json value;
  std::size_t empty_rows = 0;
};

// Reads an engine's answer as parse_json does, except that the rows of its row list that are
// maps without a member ({}) are counted, not kept: such a row holds no memory, and kept it
// would cost some fifteen times its text. Where the "results" member appears twice, the last
// one's rows are counted, as its value is the one kept. Same errors as parse_json.
JsonAnswer parse_json_answer(std::string_view text, AnswerRows rows, std::size_t max_depth = MAX_JSON_DEPTH);

// A list that a text may hold only so many entries of: the one reached from the root through
// maps by the member names of `path` ({"hits", "hits"}; an empty path is the root itself).
struct JsonListLimit {
  std::vector<std::string> path;
  std::size_t max_items = 0;
};

// The limited list of a JsonListLimit held more entries than allowed.
class JsonListLimitError : public ValueError {
 public:
  using ValueError::ValueError;
  std::string_view kind() const noexcept override { return "ValueError"; }
};

// Reads as parse_json does, but stops with JsonListLimitError at the first entry past the
// limit, so that an answer far longer than asked for costs no more than the limit: no entry
// past it is built, and the rest of the text is not read. Same errors as parse_json otherwise.
Json parse_json(std::string_view text, const JsonListLimit& limit, std::size_t max_depth = MAX_JSON_DEPTH);

// True when `value` nests more than `max_depth` containers deep (a scalar is 0 deep, [] is 1,
// [[]] is 2). Walks without recursion and stops at the first path that goes too deep, so it
// is safe on any tree a caller may build.
bool json_nests_deeper_than(const Json& value, std::size_t max_depth);

// The first non-finite number (NaN, ±infinity) inside `value`, or none. Walks without
// recursion. JSON has no form for these numbers: the dump writes null.
const Json* find_non_finite_number(const Json& value);

// Refuses a caller's tree before anything copies it: zelk::ValueError "<name> nest deeper than
// <max_depth> levels" (copying recurses once per level), or "<name> hold nan, which JSON cannot
// carry" for NaN and ±infinity (the dump would write null in their place).
void check_caller_tree(const Json& value, std::string_view name, std::size_t max_depth);

// The compact JSON text of a value (non-ASCII kept as is); UnicodeError when a text in it is
// not valid UTF-8.
std::string dump_json(const Json& value);

}  // namespace zelk
