#pragma once
// The SQL data store: rows are created, updated and read through table models, never through
// SQL text. Every value is bound as a parameter and every column name is checked against the
// table model, so no caller text reaches the SQL. SQLiteDataStore is the store on SQLite.
//
//   auto store = std::make_shared<zelk_datastore::SQLiteDataStore>("chat.db");
//   store->create_all({&notes});
//   co_await store->create({zelk_datastore::Row(notes, {{"id", "n1"}, {"body", "hello"}})});
//   auto n = co_await store->update(notes, {.conditions = {{"id", "n1"}}}, {{"pinned", true}});
//   auto rows = co_await store->read(notes, {.conditions = {{"pinned", true}}},
//                                    {.columns = {{"id", "body"}}, .order_by = "id"});
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/py/datetime.hpp>

// Table models of the SQL data store: a table's name and its columns, each with its kind and the
// default a row gets when it is inserted without that column, and the indexes that keep its
// frequent reads from scanning the table. Values cross the store as SqlValue: none (SQL NULL), a
// boolean, a text or a date and time.
//
//   const zelk_datastore::TableModel notes("notes", {
//       {.name = "id", .primary_key = true},
//       {.name = "body"},
//       {.name = "pinned", .type = zelk_datastore::ColumnType::BOOLEAN, .default_value = false},
//   }, {{.name = "notes_pinned", .columns = {"pinned"}}});
//   zelk_datastore::Row row(notes, {{"id", "n1"}, {"body", "It's \"quoted\""}});

namespace zelk_datastore {

using SqlValue = std::variant<std::nullptr_t, bool, std::string, zelk::py::DateTime>;

// "NoneType", "bool", "str" or "datetime".
std::string_view type_name(const SqlValue& value);
// Python's str() of the value: None, True or False, the text itself, the date-time's isoformat
// with a blank between date and time.
std::string str(const SqlValue& value);

// Values by column name, in the caller's order.
using ColumnValues = std::vector<std::pair<std::string, SqlValue>>;

// The value of `column` in `values`, or null when the column is not there.
const SqlValue* find_value(const ColumnValues& values, std::string_view column);

// TEXT: a text without length bound. DATETIME: a date and time, kept in UTC (a value without a
// zone is taken as UTC) and read back with the UTC offset. BOOLEAN: true or false.
enum class ColumnType { TEXT, DATETIME, BOOLEAN };

struct Column {
  std::string name;
  ColumnType type = ColumnType::TEXT;
  bool primary_key = false;
  // What an inserted row that leaves the column out gets; none leaves it NULL.
  SqlValue default_value = nullptr;
};

// An index on columns of a table, in order. Its name is unique in the database: prefix it with
// the table's.
struct Index {
  std::string name;
  std::vector<std::string> columns;
};

class TableModel {
 public:
  // zelk::ValueError when a name is not a plain identifier (a letter or "_", then letters,
  // digits and "_"), a column name repeats, there is no column, a default does not fit its
  // column's kind, an index name repeats, or an index has no column, names one the table does
  // not have or names one twice.
  TableModel(std::string name, std::vector<Column> columns, std::vector<Index> indexes = {});

  const std::string& name() const noexcept { return name_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  const std::vector<Index>& indexes() const noexcept { return indexes_; }
  const Column* find_column(std::string_view name) const noexcept;
  // zelk::ValueError "Unknown column '<name>' for table '<table>'" when there is none.
  const Column& column(std::string_view name) const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<Index> indexes_;
};

// One row to insert into a table: the columns it sets. A table model must outlive the rows and
// the data-store calls that name it (models are usually defined once, at namespace scope).
struct Row {
  Row(const TableModel& model, ColumnValues values) : model(&model), values(std::move(values)) {}

  const TableModel* model;
  ColumnValues values;
};

}  // namespace zelk_datastore

namespace zelk_datastore {

// The rows whose columns equal all the given values; a none value matches NULL. No condition
// matches every row.
struct QueryFilter {
  ColumnValues conditions;
};

struct QueryOptions {
  // The columns to read, in this order; none reads every column of the table.
  std::optional<std::vector<std::string>> columns;
  // The column the rows are ordered by; rows that tie on it come in insertion order, or in
  // reverse insertion order with order_desc. Without one, rows come in insertion order.
  std::optional<std::string> order_by;
  bool order_desc = false;
  // At most this many rows, the first ones in the order above; none reads them all.
  std::optional<std::size_t> limit;
};

// What every operation refuses before touching the database: a column that the table model
// does not have (zelk::ValueError "Unknown column '<name>' for table '<table>'"), a column named
// twice (zelk::ValueError) and a value of another kind than its column's (zelk::TypeError).
// Failures of the database itself raise zelk::RuntimeError with the database's message.
class BaseSQLDataStore {
 public:
  virtual ~BaseSQLDataStore() = default;

  // Inserts the rows, all or none. A column a row leaves out takes its model's default.
  virtual zelk::aio::Task<void> create(std::vector<Row> rows) = 0;

  // Sets `update_values` on every row of `model` that the filter matches; answers the number of
  // rows changed, 0 when none matched. No update value: zelk::ValueError.
  virtual zelk::aio::Task<std::size_t> update(const TableModel& model, QueryFilter filters,
                                              ColumnValues update_values) = 0;

  // The matching rows of `model`, each with the chosen columns in order. An empty column list:
  // zelk::ValueError.
  virtual zelk::aio::Task<std::vector<ColumnValues>> read(const TableModel& model,
                                                          QueryFilter filters,
                                                          QueryOptions options = {}) = 0;

  // create(rows), then update(model, filters, update_values) once the rows are in; answers
  // update's count. Nothing is updated when the rows are refused. A store may run both in one
  // go, checking both before either runs; this one awaits the two operations in turn.
  virtual zelk::aio::Task<std::size_t> create_then_update(std::vector<Row> rows, const TableModel& model,
                                                          QueryFilter filters, ColumnValues update_values);

 protected:
  BaseSQLDataStore() = default;
  BaseSQLDataStore(const BaseSQLDataStore&) = delete;
  BaseSQLDataStore& operator=(const BaseSQLDataStore&) = delete;
};

// The store on one SQLite connection, used by one thread at a time; operations run in the order
// they were called, one after another. A short operation (at most 256 rows written or asked for,
// or an update of the one row its primary key picks) runs at once on the caller's thread when no
// earlier operation is still queued. Any other operation, and a short one that would wait for
// another connection's lock on the file, runs on the environment's workers (a serial executor),
// so the caller's loop goes on meanwhile; the connection stays open while a cancelled caller's
// statement finishes. The connection keeps the statements it ran last prepared. Date-times are
// stored as "YYYY-MM-DD HH:MM:SS.ffffff" in UTC, so that text order is time order.
class SQLiteDataStore : public BaseSQLDataStore {
 public:
  // Opens the database file at `path`, creating it when missing; ":memory:" is a private
  // in-memory database that lives as long as the store. zelk::RuntimeError with SQLite's message
  // when it cannot be opened. Another writer holding the file is waited for up to 5 seconds.
  explicit SQLiteDataStore(const std::string& path);
  ~SQLiteDataStore() override;

  // Creates those of the tables and their indexes that do not exist yet, in one transaction, and
  // leaves existing ones as they are: a table made before one of its indexes was declared gets
  // that index (built from its rows once). Blocks the calling thread: a step of a host's set-up.
  void create_all(const std::vector<const TableModel*>& tables);

  zelk::aio::Task<void> create(std::vector<Row> rows) override;
  zelk::aio::Task<std::size_t> update(const TableModel& model, QueryFilter filters,
                                      ColumnValues update_values) override;
  zelk::aio::Task<std::vector<ColumnValues>> read(const TableModel& model, QueryFilter filters,
                                                  QueryOptions options = {}) override;
  // One job on the connection for both: checks both first, then runs the insert's transaction
  // and the update after it.
  zelk::aio::Task<std::size_t> create_then_update(std::vector<Row> rows, const TableModel& model,
                                                  QueryFilter filters, ColumnValues update_values) override;

  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace zelk_datastore
