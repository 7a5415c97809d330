/*
 * Builds the "role:source:target" partition lookup key and gives scanners a default partition
 * count of none, so that a scanner without a native count-only pre-pass need not override it.
 */
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance::store {

std::string build_memory_partition_lookup_key(std::string_view role, std::string_view source,
                                              std::string_view target) {
  std::string key;
  // The two ":" separators add 2 bytes: role "user", source "a" and target "b" give 4+1+1+2 = 8
  // bytes, "user:a:b".
  key.reserve(role.size() + source.size() + target.size() + 2);
  key.append(role).append(":").append(source).append(":").append(target);
  return key;
}

zelk::aio::Task<std::optional<std::map<std::string, std::int64_t>>>
BaseMemoryMaintenanceStoreScanner::count_partition_sizes(std::optional<zelk::py::DateTime>) {
  co_return std::nullopt;
}

}  // namespace zelk_memory::memory_maintenance::store
