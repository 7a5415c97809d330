#pragma once
// Reading the environment at the moment a value is needed (never at load time).
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// The variable's value; none when it is unset or empty.
std::optional<std::string> getenv_nonempty(std::string_view name);

}  // namespace zelk
