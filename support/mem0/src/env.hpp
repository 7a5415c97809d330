#pragma once
// Environment reading of the package's own sources.
#include <cstdlib>
#include <optional>
#include <string>

namespace mem0::detail {

// The variable's value; none when it is unset or empty.
inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace mem0::detail
