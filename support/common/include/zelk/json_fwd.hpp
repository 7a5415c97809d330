#pragma once
#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace zelk {

using Json = nlohmann::ordered_json;

// How deep a decoded text may nest (containers inside containers). Copying, comparing and
// dumping a value recurse once per level, so a deeper text from a server could exhaust the
// stack; 512 is far beyond any real answer.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

}  // namespace zelk
