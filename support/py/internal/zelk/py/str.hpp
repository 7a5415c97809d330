#pragma once
// Python's str() and repr() forms of the values the library logs, stores and compares:
// text, numbers, None, JSON and configuration values (as dict/list literals) and errors.
#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/value.hpp>

namespace zelk {
class Value;
}

namespace zelk::py {

// Python float repr: shortest round-trip digits, "1.0", "1e+16", "1e-05", "inf", "nan", "-0.0".
std::string float_repr(double value);

// Python repr of a text: quote choice ('…' unless only ' occurs), escapes for backslash,
// control and non-printable characters. Bytes that are not UTF-8 show as \xNN.
std::string repr_text(std::string_view text);

// Python's type name of a JSON value: "NoneType", "bool", "int", "float", "str", "list",
// "dict".
const char* json_type_name(const Json& json);

// Python's truth value of a JSON value: null, false, 0, 0.0 and empty texts, lists and maps
// are false.
bool truthy(const Json& json);

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// ---- str ----
inline std::string str(std::string_view s) { return std::string(s); }
inline std::string str(const std::string& s) { return s; }
inline std::string str(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string str(char c) { return std::string(1, c); }
inline std::string str(bool b) { return b ? "True" : "False"; }
template <Integer I>
std::string str(I i) {
  return std::to_string(i);
}
inline std::string str(double d) { return float_repr(d); }
inline std::string str(float f) { return float_repr(static_cast<double>(f)); }
inline std::string str(std::nullopt_t) { return "None"; }
inline std::string str(std::nullptr_t) { return "None"; }
// A JSON or Value text is its raw text; other kinds show as their repr. (The dynamic types
// are matched exactly: their implicit conversions must not pick another overload.)
std::string json_str(const Json& json);
std::string value_str(const Value& value);
template <class T>
requires std::same_as<T, Json> std::string str(const T& json) { return json_str(json); }
template <class T>
requires std::same_as<T, Value> std::string str(const T& value) { return value_str(value); }
// An error's str is its message, as Python's str(err).
template <class E>
requires std::derived_from<E, std::exception> std::string str(const E& error) {
  return error.what();
}

// ---- repr ----
inline std::string repr(std::string_view s) { return repr_text(s); }
inline std::string repr(const std::string& s) { return repr_text(s); }
inline std::string repr(const char* s) { return s ? repr_text(s) : std::string("None"); }
inline std::string repr(char c) { return repr_text(std::string_view(&c, 1)); }
inline std::string repr(bool b) { return b ? "True" : "False"; }
template <Integer I>
std::string repr(I i) {
  return std::to_string(i);
}
inline std::string repr(double d) { return float_repr(d); }
inline std::string repr(float f) { return float_repr(static_cast<double>(f)); }
inline std::string repr(std::nullopt_t) { return "None"; }
inline std::string repr(std::nullptr_t) { return "None"; }
std::string json_repr(const Json& json);
std::string value_repr(const Value& value);
std::string error_repr(const std::exception& error);
template <class T>
requires std::same_as<T, Json> std::string repr(const T& json) { return json_repr(json); }
template <class T>
requires std::same_as<T, Value> std::string repr(const T& value) { return value_repr(value); }
// ValueError('msg'), using the error's kind.
template <class E>
requires std::derived_from<E, std::exception> std::string repr(const E& error) {
  return error_repr(error);
}

template <class T>
std::string str(const std::optional<T>& o) {
  return o ? str(*o) : std::string("None");
}
template <class T>
std::string repr(const std::optional<T>& o) {
  return o ? repr(*o) : std::string("None");
}

// A sequence shows as a Python list literal, for str and repr alike.
template <class T>
std::string repr(const std::vector<T>& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += repr(item);
  }
  out += "]";
  return out;
}
template <class T>
std::string str(const std::vector<T>& items) {
  return repr(items);
}

}  // namespace zelk::py
