#pragma once
// Error kinds of Python's number and date arithmetic that the common hierarchy lacks.
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/value.hpp>

namespace zelk::py {

// Arithmetic left the representable range (a date beyond year 1..9999 after a shift).
// Deliberately not a ValueError: handlers of bad input must not swallow it.
class OverflowError : public zelk::Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "OverflowError"; }
};

// Python's errors for a value of the wrong kind, with its type name ("'int' object has no
// attribute 'get'", "'str' object is not iterable"). The JSON forms name the value's Python
// type (json_type_name).
zelk::AttributeError type_attribute_error(std::string_view type_name, std::string_view attribute);
zelk::AttributeError attribute_error(const Json& value, std::string_view attribute);
zelk::TypeError not_iterable_error(const Json& value);

}  // namespace zelk::py
