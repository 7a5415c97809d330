#pragma once
// The statements one SQLite connection ran last, kept prepared by their SQL text, so that a
// statement run on every operation is compiled once and not on every call. At most `size` are
// kept, the least recently used one finalized first. SQLite compiles a kept statement again by
// itself when the schema has changed since (statements are prepared with sqlite3_prepare_v2).
// Used with the connection's own lock held, like the connection itself.
//
//   auto lease = cache.take(db, sql);
//   if (lease.rc() != SQLITE_OK) throw ...(sqlite3_errmsg(db));
//   if (lease.get() == nullptr) ...;  // a blank statement
//   bind, step ...                     // the lease resets the statement when it goes
#include <sqlite3.h>

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelk {

class SqliteStatementCache {
 public:
  // A statement taken for one run. Handing it back resets it and clears its bindings, whether the
  // run finished, failed or threw, so that a kept statement holds no lock and no value between
  // runs; a statement that is not kept is finalized.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (in_use_ == nullptr) {
        sqlite3_finalize(stmt_);
        return;
      }
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      *in_use_ = false;
    }

    // None for a blank statement or a failed preparation.
    sqlite3_stmt* get() const noexcept { return stmt_; }
    // SQLite's result code of the preparation (SQLITE_OK for a kept statement).
    int rc() const noexcept { return rc_; }

   private:
    friend class SqliteStatementCache;
    Lease(sqlite3_stmt* stmt, bool* in_use, int rc) : stmt_(stmt), in_use_(in_use), rc_(rc) {
      if (in_use_ != nullptr) *in_use_ = true;
    }

    sqlite3_stmt* stmt_;
    bool* in_use_;
    int rc_;
  };

  explicit SqliteStatementCache(std::size_t size = 32) : size_(size) {}
  SqliteStatementCache(const SqliteStatementCache&) = delete;
  SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;
  ~SqliteStatementCache() { clear(); }

  // The kept statement of `sql`, or one prepared now and kept. While the kept one runs (a
  // statement run again inside its own run) the text gets a statement of its own, not kept.
  Lease take(sqlite3* db, const std::string& sql) {
    const auto found = by_sql_.find(sql);
    if (found != by_sql_.end() && !found->second->in_use) {
      kept_.splice(kept_.begin(), kept_, found->second);
      return Lease(found->second->stmt, &found->second->in_use, SQLITE_OK);
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK || stmt == nullptr || found != by_sql_.end()) return Lease(stmt, nullptr, rc);
    // Room first: the least recently used statements not running go.
    for (auto it = kept_.end(); kept_.size() >= size_ && it != kept_.begin();) {
      --it;
      if (it->in_use) continue;
      by_sql_.erase(it->sql);
      sqlite3_finalize(it->stmt);
      it = kept_.erase(it);
    }
    kept_.push_front(Kept{sql, stmt, false});
    by_sql_.emplace(kept_.front().sql, kept_.begin());
    return Lease(stmt, &kept_.front().in_use, SQLITE_OK);
  }

  // Finalizes every kept statement: before the connection closes.
  void clear() noexcept {
    by_sql_.clear();
    for (Kept& kept : kept_) sqlite3_finalize(kept.stmt);
    kept_.clear();
  }

  std::size_t size() const noexcept { return kept_.size(); }

 private:
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };

  std::size_t size_;
  // Most recently used first; the index points into the list by the entry's own text.
  std::list<Kept> kept_;
  std::unordered_map<std::string_view, std::list<Kept>::iterator> by_sql_;
};

}  // namespace zelk
