#pragma once
// Dynamic JSON with insertion-ordered objects: key order is observable on the wire and in
// metadata, so it is kept.
#include <nlohmann/json.hpp>

namespace zelk {

using Json = nlohmann::ordered_json;

// Parses text as JSON, turning the library's parse error into JsonDecodeError.
Json parse_json(std::string_view text);

// The compact JSON text of a value (non-ASCII kept as is); UnicodeError when a text in it is
// not valid UTF-8.
std::string dump_json(const Json& value);

}  // namespace zelk
