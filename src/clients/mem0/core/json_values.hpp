#pragma once
// How the shaping helpers look at dynamic JSON values: Python truth, type names and text form.
#include <string>

#include "py/format.hpp"
#include "py/str.hpp"
#include "zelk/json.hpp"

namespace zelk_memory::clients::mem0::core::detail {

// Python truth of the decoded value: null, false, 0, 0.0 and empty texts, lists and maps are
// false.
inline bool truthy(const zelk::Json& value) {
  switch (value.type()) {
    case zelk::Json::value_t::null:
    case zelk::Json::value_t::discarded:
      return false;
    case zelk::Json::value_t::boolean:
      return value.get<bool>();
    case zelk::Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case zelk::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case zelk::Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case zelk::Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return !value.empty();
  }
}

inline bool truthy(const std::optional<zelk::Json>& value) { return value && truthy(*value); }

// "dict", "list", "str", "int", "float", "bool", "NoneType".
inline std::string type_name(const zelk::Json& value) { return zelk::py::format_arg(value).type_name; }

// Python str(): a text is itself, anything else its literal form ({'a': 1}, None, True).
inline std::string text_of(const zelk::Json& value) { return zelk::py::str(value); }

}  // namespace zelk_memory::clients::mem0::core::detail
