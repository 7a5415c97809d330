#include <zelk/mem0/memory/setup.hpp>

#include <fstream>
#include <sstream>

#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {

namespace {

std::optional<std::string> config_dir() {
  if (auto dir = zelk::getenv_nonempty("MEM0_DIR")) return dir;
  if (auto home = zelk::getenv_nonempty("HOME")) return *home + "/.mem0";
  return std::nullopt;
}

}  // namespace

void setup_config() {}

std::optional<std::string> get_user_id() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  std::ifstream file(*dir + "/config.json", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  try {
    zelk::Json config = zelk::parse_json(text.str());
    if (!config.is_object()) return std::nullopt;
    auto user_id = config.find("user_id");
    if (user_id == config.end() || !user_id->is_string()) return std::nullopt;
    return user_id->get<std::string>();
  } catch (const zelk::JsonDecodeError&) {
    return std::nullopt;
  }
}

}  // namespace zelk::mem0
