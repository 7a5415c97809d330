// Elasticsearch answers as the maintenance store reads them: the first byte picks the reader (a
// scan hit, a retry-index search, a retry bulk answer, a retention bulk answer, a re-read
// document, a partition-count page, a lock document, a multi-get of current rows), the rest is
// the JSON body.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include "memory_maintenance/store/elasticsearch.hpp"

namespace store = zelk_memory::memory_maintenance::store;
using zelk::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Json body;
  try {
    body = zelk::parse_json(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  } catch (const zelk::Error&) {
    return 0;
  }
  static const auto cutoff = zelk::py::DateTime::fromisoformat("2025-06-01T00:00:00+00:00");
  try {
    switch (data[0] % 8) {
      case 0: {
        (void)store::_extract_search_after_values(body);
        (void)store::_chunk_from_elasticsearch_hit(body);
        break;
      }
      case 1:
        (void)store::_maintenance_mutation_retries_from_search_response(body);
        break;
      case 2:
        store::_validate_maintenance_retry_bulk_response(body, data[0] % 3, data[0] & 0x80 ? "delete" : "update");
        break;
      case 3:
        (void)store::_classify_retention_bulk_deletes(body, {"a", "b"}, {"c"});
        break;
      case 4:
        (void)store::_is_current_retention_candidate(body, cutoff);
        break;
      case 5: {
        std::map<std::string, std::int64_t> sizes;
        store::_merge_partition_count_buckets(sizes, store::_extract_partition_count_buckets(body));
        if (auto after = store::_extract_composite_after_key(body)) {
          (void)store::_build_partition_count_cursor_signature(*after);
          (void)store::_build_elasticsearch_partition_count_body(std::nullopt, after);
        }
        break;
      }
      case 6:
        (void)store::_lease_is_expired(body, cutoff);
        break;
      default:
        (void)store::_memory_rows_from_mget_response(body, {"a", "b"});
        break;
    }
  } catch (const zelk::Error&) {
  }
  return 0;
}
