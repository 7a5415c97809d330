#include <zelk/mem0/configs/record.hpp>

#include <zelk/errors.hpp>

namespace zelk::mem0 {

void ConfigRecord::assign(const ValueMap& fields) {
  for (const auto& [key, value] : fields)
    if (!set_field(key, value))
      throw TypeError(type_name() + ".__init__() got an unexpected keyword argument '" + key + "'");
}

namespace detail {

[[noreturn]] void refuse(std::string_view record, std::string_view field, std::string_view want,
                         const Value& value) {
  throw ValidationError("1 validation error for " + std::string(record) + "\n" +
                        std::string(field) + "\n  Input should be " + std::string(want) +
                        " [input_type=" + value.type_name() + "]");
}

std::optional<std::string> optional_text(std::string_view record, std::string_view field,
                                         const Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse(record, field, "a valid string", value);
  return value.as_string();
}

double real(std::string_view record, std::string_view field, const Value& value) {
  if (value.is_bool() || !value.is_number()) refuse(record, field, "a valid number", value);
  return value.as_double();
}

std::int64_t integer(std::string_view record, std::string_view field, const Value& value) {
  if (value.is_bool() || !value.is_int()) refuse(record, field, "a valid integer", value);
  return value.as_int();
}

std::optional<std::int64_t> optional_integer(std::string_view record, std::string_view field,
                                             const Value& value) {
  if (value.is_null()) return std::nullopt;
  return integer(record, field, value);
}

bool boolean(std::string_view record, std::string_view field, const Value& value) {
  if (!value.is_bool()) refuse(record, field, "a valid boolean", value);
  return value.as_bool();
}

}  // namespace detail
}  // namespace zelk::mem0
