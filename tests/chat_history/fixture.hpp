#pragma once
// Shared set-up of the chat-history tests: an SQLite store on a fresh file with both tables, an
// event loop to run operations on, and a store wrapper that counts calls and can fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_datastore/sql_data_store.hpp>
#include <zelk_memory/chat_history_manager.hpp>
#include <zelk_testing/temp_dir.hpp>

namespace chat_history_test {

namespace ds = zelk_datastore;
namespace schema = zelk_memory::chat_history_manager::schema;

// Forwards to a real store, counting the calls; `fail_create` makes create raise first.
class CountingStore : public ds::BaseSQLDataStore {
 public:
  explicit CountingStore(std::shared_ptr<ds::BaseSQLDataStore> inner) : inner_(std::move(inner)) {}

  zelk::aio::Task<void> create(std::vector<ds::Row> rows) override {
    ++creates;
    if (fail_create) throw zelk::RuntimeError("disk I/O error");
    return inner_->create(std::move(rows));
  }
  zelk::aio::Task<std::size_t> update(const ds::TableModel& model, ds::QueryFilter filters,
                                      ds::ColumnValues values) override {
    ++updates;
    return inner_->update(model, std::move(filters), std::move(values));
  }
  // The store outlives every read of a test, so this coroutine may hold `this`.
  zelk::aio::Task<std::vector<ds::ColumnValues>> read(const ds::TableModel& model, ds::QueryFilter filters,
                                                      ds::QueryOptions options) override {
    ++reads;
    auto rows = co_await inner_->read(model, std::move(filters), std::move(options));
    rows_read += rows.size();
    co_return rows;
  }

  int creates = 0, updates = 0, reads = 0;
  std::size_t rows_read = 0;
  bool fail_create = false;

 private:
  std::shared_ptr<ds::BaseSQLDataStore> inner_;
};

class SQLiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite_ = std::make_shared<ds::SQLiteDataStore>(db_path());
    sqlite_->create_all({&schema::MessageModel, &schema::ConversationModel});
    store_ = std::make_shared<CountingStore>(sqlite_);
  }

  std::string db_path() const { return (dir_.path() / "chat.db").string(); }

  template <class T>
  T run(zelk::aio::Task<T> task) {
    return loop_.run_until_complete(std::move(task));
  }

  // Every row of a table, in insertion order.
  std::vector<ds::ColumnValues> rows_of(const ds::TableModel& model) { return run(sqlite_->read(model, {})); }

  zelk::testing::TempDir dir_;
  zelk::aio::EventLoop loop_;
  std::shared_ptr<ds::SQLiteDataStore> sqlite_;
  std::shared_ptr<CountingStore> store_;
};

inline const ds::SqlValue& at(const ds::ColumnValues& row, std::string_view column) {
  const ds::SqlValue* value = ds::find_value(row, column);
  if (value == nullptr) throw zelk::KeyError(std::string(column));
  return *value;
}

}  // namespace chat_history_test
