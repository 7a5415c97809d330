#pragma once
// How the shaping helpers look at dynamic JSON values: Python truth, type names and text form.
#include <string>

#include <zelk/py/str.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::clients::mem0::core::detail {

// Python truth of the decoded value: null, false, 0, 0.0 and empty texts, lists and maps are
// false.
inline bool truthy(const zelk::Json& value) { return zelk::py::truthy(value); }

inline bool truthy(const std::optional<zelk::Json>& value) { return value && truthy(*value); }

// "dict", "list", "str", "int", "float", "bool", "NoneType".
inline std::string type_name(const zelk::Json& value) { return zelk::py::json_type_name(value); }

// Python str(): a text is itself, anything else its literal form ({'a': 1}, None, True).
inline std::string text_of(const zelk::Json& value) { return zelk::py::str(value); }

}  // namespace zelk_memory::clients::mem0::core::detail
