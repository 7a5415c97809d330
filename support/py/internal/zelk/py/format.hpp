#pragma once
// printf-style "%" formatting with Python's semantics: %s %r %a %d %i %u %f %F %e %E %g %G
// %x %X %o %c %%, with flags (-, 0, +, space, #), width and precision (also "*").
//   percent_format("%s has %d items (%.2f%%)", name, n, ratio)
// Too few arguments → TypeError "not enough arguments for format string"; too many →
// TypeError "not all arguments converted during string formatting".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <zelk/py/str.hpp>

namespace zelk::py {

// One argument of percent_format, seen the way Python's % operator sees it.
struct FormatArg {
  enum class Kind { Integer, Float, Other };
  Kind kind = Kind::Other;
  std::int64_t int_value = 0;        // Integer (bool included: True is 1)
  bool is_unsigned = false;          // int_value holds the bits of an uint64 above INT64_MAX
  double float_value = 0.0;          // Float
  const char* type_name = "object";  // Python type name, for error messages
  const void* object = nullptr;
  std::string (*to_str)(const void*) = nullptr;
  std::string (*to_repr)(const void*) = nullptr;

  std::string str() const { return to_str(object); }
  std::string repr() const { return to_repr(object); }
};

// Number-bearing dynamic values decide their kind at run time. (Matched exactly: their
// implicit conversions must not pick another overload.)
FormatArg json_format_arg(const Json& json);
FormatArg value_format_arg(const Value& value);
template <class T>
requires std::same_as<T, Json> FormatArg format_arg(const T& json) { return json_format_arg(json); }
template <class T>
requires std::same_as<T, Value> FormatArg format_arg(const T& value) {
  return value_format_arg(value);
}

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
FormatArg format_arg(const T& value) {
  FormatArg a;
  a.object = &value;
  a.to_str = [](const void* p) { return zelk::py::str(*static_cast<const T*>(p)); };
  a.to_repr = [](const void* p) { return zelk::py::repr(*static_cast<const T*>(p)); };
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = FormatArg::Kind::Integer;
    a.int_value = value ? 1 : 0;
    a.type_name = "bool";
  } else if constexpr (Integer<T>) {
    a.kind = FormatArg::Kind::Integer;
    a.int_value = static_cast<std::int64_t>(value);
    a.is_unsigned = std::is_unsigned_v<T> && static_cast<std::uint64_t>(value) > INT64_MAX;
    a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FormatArg::Kind::Float;
    a.float_value = static_cast<double>(value);
    a.type_name = "float";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.type_name = "str";
  } else if constexpr (std::is_same_v<T, char>) {
    a.type_name = "str";
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    a.type_name = "NoneType";
  } else if constexpr (is_vector_v<T>) {
    a.type_name = "list";
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    a.type_name = "Exception";
  }
  return a;
}

template <class T>
FormatArg format_arg(const std::optional<T>& value) {
  if (value) return format_arg(*value);
  FormatArg a = format_arg(std::nullopt);
  return a;
}

// The untyped core; percent_format forwards to it.
std::string percent_format_args(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... A>
std::string percent_format(std::string_view fmt, const A&... args) {
  return percent_format_args(fmt, {format_arg(args)...});
}

}  // namespace zelk::py
