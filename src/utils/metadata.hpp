#pragma once
// Shared metadata rules for memory operations.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <zelk/value.hpp>

namespace zelk_memory::utils::metadata {

// Time of the latest successful retrieval of a memory (UTC ISO-8601). Only the library's
// retrieval bookkeeping writes it; callers may neither set nor overwrite it.
inline constexpr std::string_view MEMORY_RETRIEVED_AT_METADATA_KEY = "retrieved_at";

namespace detail {
// The library-owned keys; matched exactly, case included.
inline constexpr std::array<std::string_view, 1> RESERVED_MEMORY_METADATA_KEYS{
    MEMORY_RETRIEVED_AT_METADATA_KEY};
}  // namespace detail

// How deep caller metadata may nest (containers inside containers), as filter trees may.
inline constexpr std::size_t MAX_METADATA_DEPTH = 256;

// Refuses, with zelk::ValueError, caller metadata that nests deeper than MAX_METADATA_DEPTH
// (copying it would recurse that deep) or that holds NaN or ±infinity (JSON has no form for
// them; the wire would carry null instead). Runs before anything copies the metadata and
// walks it without recursion. None passes.
void check_memory_metadata(const std::optional<zelk::Json>& metadata);
void check_memory_metadata(const zelk::Json& metadata);

// A new map holding the caller's entries, in order, without the reserved top-level keys
// (nested maps are left as they are). None (std::nullopt or a JSON null) stays none; the
// caller's map is never changed. Metadata that is not a map throws zelk::TypeError; metadata
// that check_memory_metadata refuses throws zelk::ValueError.
std::optional<zelk::Json> strip_reserved_memory_metadata(const std::optional<zelk::Json>& metadata);

}  // namespace zelk_memory::utils::metadata
