#include "zelk/json.hpp"

#include "zelk/errors.hpp"

namespace zelk {

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError(e.what());
  }
}

}  // namespace zelk
