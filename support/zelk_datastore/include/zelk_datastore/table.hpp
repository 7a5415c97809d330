#pragma once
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
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <zelk/py/datetime.hpp>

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
