#include <zelk_testing/hostile_json.hpp>

namespace zelk::testing {

zelk::Json deep_json(std::size_t depth, const std::string& key, zelk::Json leaf) {
  zelk::Json root = zelk::Json::object();
  zelk::Json* level = &root;
  for (std::size_t i = 1; i < depth; ++i) level = &((*level)[key] = zelk::Json::object());
  (*level)[key] = std::move(leaf);
  return root;
}

std::string deep_json_text(std::size_t depth, bool closed) {
  std::string text(depth, '[');
  if (closed) text.append(depth, ']');
  return text;
}

}  // namespace zelk::testing
