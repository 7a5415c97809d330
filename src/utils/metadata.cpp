#include "utils/metadata.hpp"

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::utils::metadata {

void check_memory_metadata(const std::optional<zelk::Json>& metadata) {
  if (metadata) check_memory_metadata(*metadata);
}

void check_memory_metadata(const zelk::Json& metadata) {
  zelk::check_caller_tree(metadata, "metadata", MAX_METADATA_DEPTH);
}

std::optional<zelk::Json> strip_reserved_memory_metadata(
    const std::optional<zelk::Json>& metadata) {
  if (!metadata || metadata->is_null()) return std::nullopt;
  if (!metadata->is_object()) {
    throw zelk::TypeError("memory metadata must be a map, not " +
                          std::string(metadata->type_name()));
  }
  check_memory_metadata(metadata);
  zelk::Json kept = zelk::Json::object();
  for (const auto& [key, value] : metadata->items()) {
    const bool reserved = std::find(detail::RESERVED_MEMORY_METADATA_KEYS.begin(),
                                    detail::RESERVED_MEMORY_METADATA_KEYS.end(),
                                    key) != detail::RESERVED_MEMORY_METADATA_KEYS.end();
    if (!reserved) kept[key] = value;
  }
  return kept;
}

}  // namespace zelk_memory::utils::metadata
