#pragma once
// Dynamic JSON with insertion-ordered objects: key order is observable on the wire and in
// metadata, so it is kept.
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk {

using Json = nlohmann::ordered_json;

// How deep a decoded text may nest (containers inside containers). Copying, comparing and
// dumping a value recurse once per level, so a deeper text from a server could exhaust the
// stack; 512 is far beyond any real answer.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses text as JSON, turning the library's parse error into JsonDecodeError. A text that
// nests deeper than `max_depth` is a JsonDecodeError too, found while parsing (nothing deeper
// is ever built).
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
