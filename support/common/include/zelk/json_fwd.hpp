#pragma once
#include <nlohmann/json_fwd.hpp>

namespace zelk {
using Json = nlohmann::ordered_json;
}  // namespace zelk
