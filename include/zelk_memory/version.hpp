#pragma once
#include <string_view>

#define ZELK_MEMORY_VERSION_TEXT "0.1.0"

namespace zelk_memory {

std::string_view version() noexcept;

}  // namespace zelk_memory
