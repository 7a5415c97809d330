#pragma once
// Records each statement that the SQLite connections opened during its life ran to the end (or
// to its failure): its SQL, how many runs its prepared statement has had so far (1 when every run
// prepares it anew), the rows it stepped through in full-table scans and the sorts it made in that
// run, and the thread it ran on. Declare it before the stores it watches, so that it outlives
// their connections; one at a time.
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::testing {

class SqliteStatementLog {
 public:
  struct Run {
    std::string sql;
    int runs;
    int full_scan_steps;
    int sorts;
    std::thread::id thread;
  };

  SqliteStatementLog() {
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach));
  }
  ~SqliteStatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&attach));
    active_ = nullptr;
  }
  SqliteStatementLog(const SqliteStatementLog&) = delete;
  SqliteStatementLog& operator=(const SqliteStatementLog&) = delete;

  std::vector<Run> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(runs_, {});
  }

  // The runs taken whose SQL begins with `prefix`.
  static std::vector<Run> starting_with(const std::vector<Run>& runs, const std::string& prefix) {
    std::vector<Run> out;
    for (const Run& run : runs) {
      if (run.sql.rfind(prefix, 0) == 0) out.push_back(run);
    }
    return out;
  }

 private:
  static int attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &finished, active_);
    return SQLITE_OK;
  }
  // Runs on the thread that ran the statement.
  static int finished(unsigned, void* context, void* statement, void*) {
    auto* self = static_cast<SqliteStatementLog*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    std::lock_guard lock(self->mutex_);
    self->runs_.push_back(Run{sqlite3_sql(stmt), sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_RUN, 0),
                              sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1),
                              sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_SORT, 1), std::this_thread::get_id()});
    return 0;
  }

  static inline SqliteStatementLog* active_ = nullptr;
  std::mutex mutex_;
  std::vector<Run> runs_;
};

}  // namespace zelk::testing
