/*
 * Applies Python's truthiness to a Value: null, false, zero and empty strings and containers are
 * false, and any other alternative is true when its object pointer is non-null.
 */
#include <zelk/py/value_truth.hpp>

#include <zelk/value.hpp>

namespace zelk::py {

bool truthy(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_int()) return value.as_int() != 0;
  // NaN compares unequal to 0.0, so it is truthy.
  if (value.is_double()) return value.as_double() != 0.0;
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return value.as_object() != nullptr;
}

}  // namespace zelk::py
