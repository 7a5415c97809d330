/*
 * Exposes the library's version text, taken from a macro at compile time.
 */
#include <zelk_memory/version.hpp>

namespace zelk_memory {

std::string_view version() noexcept { return ZELK_MEMORY_VERSION_TEXT; }

}  // namespace zelk_memory
