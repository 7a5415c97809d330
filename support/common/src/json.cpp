#include <zelk/json.hpp>

#include <zelk/errors.hpp>

namespace zelk {

Json parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodeError(e.what());
  }
}

std::string dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    throw UnicodeError(e.what());
  }
}

}  // namespace zelk
