#include <zelk/env.hpp>

#include <cstdlib>

namespace zelk {

std::optional<std::string> getenv_nonempty(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace zelk
