#pragma once
// Configuration records of the engine's providers are built from a section map by field name,
// as keyword arguments: a key that is not a field of the record is a TypeError.
#include <optional>
#include <string>
#include <string_view>

#include <zelk/runtime_links.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

class ConfigRecord : public RuntimeObject, public RuntimeLinks {
 public:
  // Sets every entry of `fields` through set_field; TypeError "<Record>.__init__() got an
  // unexpected keyword argument '<key>'" for a key that the record does not take.
  void assign(const ValueMap& fields);
  std::optional<Value> runtime_link(std::string_view name) const override { return std::nullopt; }

 protected:
  // Takes one field; answers false when `key` names no field of the record. TypeError or
  // ValidationError for a value of the wrong kind.
  virtual bool set_field(std::string_view key, const Value& value) = 0;
};

namespace detail {
// ValidationError "1 validation error for <record>\n<field>\n  Input should be <want> ...".
[[noreturn]] void refuse(std::string_view record, std::string_view field, std::string_view want,
                         const Value& value);
// Field readers for set_field: TypeError-free conversions with ValidationError on a wrong kind.
std::optional<std::string> optional_text(std::string_view record, std::string_view field,
                                         const Value& value);
double real(std::string_view record, std::string_view field, const Value& value);
std::int64_t integer(std::string_view record, std::string_view field, const Value& value);
std::optional<std::int64_t> optional_integer(std::string_view record, std::string_view field,
                                             const Value& value);
bool boolean(std::string_view record, std::string_view field, const Value& value);
}  // namespace detail

}  // namespace zelk::mem0
