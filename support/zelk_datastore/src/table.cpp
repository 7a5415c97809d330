/*
 * Describes a table whose names are checked at construction, and offers lookups by column name.
 * The constructor checks the table name and then each column: it must be an identifier, must be
 * unique and must have a default that fits its kind. It then checks each index: it must be an
 * identifier, must be unique and must not be empty, and it must name existing columns, each only
 * once. The first check that fails throws zelk::ValueError, so every constructed TableModel keeps
 * these rules.
 */
#include <set>
#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>
#include <zelk_datastore/sql_data_store.hpp>

namespace zelk_datastore {
namespace {

// Only ASCII letters, digits and underscores, with no digit first: "_a1" passes, while "1a", "a-b"
// and the empty name fail.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto is_alpha = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!is_alpha(name.front())) return false;
  for (char c : name) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string_view type_name(const SqlValue& value) {
  // value.index() picks the name by alternative position, so this order must follow the order of
  // SqlValue's alternatives.
  static constexpr std::string_view kNames[] = {"NoneType", "bool", "str", "datetime"};
  return kNames[value.index()];
}

// Prints as Python would: null as "None", booleans as "True" or "False", text unchanged, and
// datetimes with a space between date and time.
std::string str(const SqlValue& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return "None";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::get<zelk::py::DateTime>(value).isoformat(" ");
}

// Linear scan where the first pair with that name wins. The pointer refers into values and is
// valid only while values lives.
const SqlValue* find_value(const ColumnValues& values, std::string_view column) {
  for (const auto& [name, value] : values) {
    if (name == column) return &value;
  }
  return nullptr;
}

TableModel::TableModel(std::string name, std::vector<Column> columns, std::vector<Index> indexes)
    : name_(std::move(name)), columns_(std::move(columns)), indexes_(std::move(indexes)) {
  if (!is_identifier(name_)) {
    throw zelk::ValueError("Table name " + zelk::py::repr(name_) + " is not a plain identifier");
  }
  if (columns_.empty()) throw zelk::ValueError("Table '" + name_ + "' has no column");
  std::set<std::string, std::less<>> seen;
  for (const Column& column : columns_) {
    if (!is_identifier(column.name)) {
      throw zelk::ValueError("Column name " + zelk::py::repr(column.name) + " of table '" + name_ +
                             "' is not a plain identifier");
    }
    if (!seen.insert(column.name).second) {
      throw zelk::ValueError("Column '" + column.name + "' appears twice in table '" + name_ + "'");
    }
    // A null default fits every kind; otherwise the alternative must match the column type, so a
    // TEXT column defaulting to true is rejected.
    const SqlValue& d = column.default_value;
    bool fits =
        std::holds_alternative<std::nullptr_t>(d) ||
        (column.type == ColumnType::TEXT && std::holds_alternative<std::string>(d)) ||
        (column.type == ColumnType::BOOLEAN && std::holds_alternative<bool>(d)) ||
        (column.type == ColumnType::DATETIME && std::holds_alternative<zelk::py::DateTime>(d));
    if (!fits) {
      throw zelk::ValueError("The default of column '" + column.name + "' of table '" + name_ +
                             "' does not fit the column's kind");
    }
  }
  std::set<std::string, std::less<>> index_names;
  for (const Index& index : indexes_) {
    if (!is_identifier(index.name)) {
      throw zelk::ValueError("Index name " + zelk::py::repr(index.name) + " of table '" + name_ +
                             "' is not a plain identifier");
    }
    if (!index_names.insert(index.name).second) {
      throw zelk::ValueError("Index '" + index.name + "' appears twice in table '" + name_ + "'");
    }
    if (index.columns.empty()) throw zelk::ValueError("Index '" + index.name + "' of table '" + name_ + "' has no column");
    std::set<std::string_view> indexed;
    for (const std::string& column : index.columns) {
      // columns_ is already set by the member initialiser, so the lookup sees every column here.
      if (find_column(column) == nullptr) {
        throw zelk::ValueError("Index '" + index.name + "' names column " + zelk::py::repr(column) +
                               " that table '" + name_ + "' does not have");
      }
      if (!indexed.insert(column).second) {
        throw zelk::ValueError("Index '" + index.name + "' of table '" + name_ + "' names column '" + column +
                               "' twice");
      }
    }
  }
}

// Linear scan; names are unique after construction, so at most one column matches.
const Column* TableModel::find_column(std::string_view name) const noexcept {
  for (const Column& column : columns_) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

const Column& TableModel::column(std::string_view name) const {
  if (const Column* found = find_column(name)) return *found;
  throw zelk::ValueError("Unknown column " + zelk::py::repr(name) + " for table '" + name_ + "'");
}

}  // namespace zelk_datastore
