#pragma once
// The counters of one SQLite history-retention pass, the history slot of a maintenance run result.
#include <cstdint>

namespace zelk_memory::memory_maintenance {

struct SQLiteHistoryRetentionRunResult {
  std::int64_t backfilled_history_rows = 0;
  std::int64_t backfill_batches = 0;
  std::int64_t deleted_history_rows = 0;
  std::int64_t deleted_orphaned_lifecycle_rows = 0;
  std::int64_t deleted_batches = 0;
  std::int64_t page_count = 0;
  std::int64_t page_size = 0;
  bool initialized_lifecycle = false;
  bool skipped = false;
  friend bool operator==(const SQLiteHistoryRetentionRunResult&, const SQLiteHistoryRetentionRunResult&) = default;
};

}  // namespace zelk_memory::memory_maintenance
