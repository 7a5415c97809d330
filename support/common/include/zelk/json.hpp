#pragma once
// Dynamic JSON with insertion-ordered objects: key order is observable on the wire and in
// metadata, so it is kept.
#include <nlohmann/json.hpp>

namespace zelk {

using Json = nlohmann::ordered_json;

// Parses text as JSON, turning the library's parse error into JsonDecodeError.
Json parse_json(std::string_view text);

}  // namespace zelk
