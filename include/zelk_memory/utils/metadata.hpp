#pragma once
// Shared metadata rules for memory operations.
#include <array>
#include <optional>
#include <string_view>

#include <zelk/json_fwd.hpp>

namespace zelk_memory::utils::metadata {

// Time of the latest successful retrieval of a memory (UTC ISO-8601). Only the library's
// retrieval bookkeeping writes it; callers may neither set nor overwrite it.
inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";

namespace detail {
// The library-owned keys; matched exactly, case included.
inline constexpr std::array<std::string_view, 1> RESERVED_MEMORY_METADATA_KEYS{
    MEMORY_RETRIEVED_AT_METADATA_KEY};
}  // namespace detail

// A new map holding the caller's entries, in order, without the reserved top-level keys
// (nested maps are left as they are). None (std::nullopt or a JSON null) stays none; the
// caller's map is never changed. Metadata that is not a map throws zelk::TypeError.
std::optional<zelk::Json> strip_reserved_memory_metadata(const std::optional<zelk::Json>& metadata);

}  // namespace zelk_memory::utils::metadata
