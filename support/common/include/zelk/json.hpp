#pragma once
// Dynamic JSON with insertion-ordered objects: key order is observable on the wire and in
// metadata, so it is kept.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zelk/errors.hpp>
#include <zelk/json_fwd.hpp>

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
