/*
 * Renders values the way Python's repr and str would: floats, quoted strings with escapes, JSON
 * values and Value trees, plus Python truthiness, type names and error objects worded like
 * Python's messages. Containers recurse through a shared bracket-and-comma writer, with each
 * element rendered by the same function that called it. The detail helpers walk UTF-8 through
 * decode_utf8, which returns 0 for an invalid sequence; some helpers throw on that and others
 * count or escape the byte instead.
 */
#include <zelk/error_kind.hpp>
#include <zelk/py/str.hpp>

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "utf8.hpp"
#include <zelk/py/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace zelk::py {

namespace detail {

// The message names the first bad byte in hex and its byte offset within text.
void throw_invalid_utf8(std::string_view text, std::size_t pos) {
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid utf-8",
                static_cast<unsigned char>(text[pos]), pos);
  throw zelk::UnicodeError(buf);
}

std::u32string to_code_points(std::string_view text) {
  std::u32string out;
  // Code points never outnumber bytes, so the reservation covers the whole result.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    std::size_t len = decode_utf8(text, pos, cp);
    // The first invalid sequence throws, so no partial result is returned.
    if (len == 0) throw_invalid_utf8(text, pos);
    out += cp;
    pos += len;
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  // One byte per code point is only a lower bound; multibyte code points grow the string further.
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp;
    std::size_t len = decode_utf8(text, pos, cp);
    // An invalid byte advances by one and still counts, so the loop always progresses: "a", 0xFF,
    // "b" counts 3.
    pos += len ? len : 1;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    char32_t cp;
    std::size_t len = decode_utf8(text, pos, cp);
    pos += len ? len : 1;
  }
  // The result is a prefix slice of text and is valid only as long as text's storage is.
  return text.substr(0, pos);
}

}  // namespace detail

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Both zeros stop here, keeping the sign that Python shows as "-0.0".
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]x
  char buf[64];
  // Scientific to_chars with no precision yields the shortest digits that read back as the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e_pos = sci.find('e');
  // Digits are the mantissa without its point; 1234.5 gives "1.2345e+03", so digits "12345" and
  // exponent 3.
  int exponent = std::stoi(sci.substr(e_pos + 1));
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  // decpt counts digits before the point: 1234.5 has decpt 4 and takes the last branch, giving
  // "1234.5".
  int decpt = exponent + 1;  // position of the decimal point relative to the digits

  std::string out = negative ? "-" : "";
  // Exponent form outside Python's fixed range: 1e-5 has decpt -4 and gives "1e-05"; 1e16 has
  // decpt 17 and gives "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char exp_buf[16];
    // At least two exponent digits with an explicit sign, as Python prints them.
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

// Python's str.isprintable() for one code point.
bool is_printable(char32_t cp) {
  // ASCII space counts as printable here, while every other space separator is escaped.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string repr_text(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has a single quote and no double quote, so "it's" is
  // shown as "it's" in double quotes.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  char buf[16];
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    std::size_t len = detail::decode_utf8(text, pos, cp);
    if (len == 0) {
      // Each invalid byte is escaped on its own, then scanning resumes at the next byte.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[pos]));
      out += buf;
      ++pos;
      continue;
    }
    // Only the chosen quote and the backslash get a backslash; the other quote kind stays bare.
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_printable(cp)) {
      // Printable code points are copied as their original bytes rather than re-encoded.
      out.append(text, pos, len);
    } else {
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
    pos += len;
  }
  out += quote;
  return out;
}

namespace {

// Python's container layout: items joined by ", " between the brackets.
template <class Range, class Fn>
void append_items(std::string& out, char open, char close, const Range& items, Fn each) {
  // Empty ranges give just the brackets, and no separator follows the last item.
  out += open;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
  out += close;
}

template <class Fn>
void append_entry(std::string& out, const std::string& key, Fn value) {
  out += repr_text(key);
  out += ": ";
  value();
}

// Recurses through arrays and objects in iteration order; a discarded value prints as None, and a
// binary value always prints as b'' whatever its contents.
void append_json_repr(std::string& out, const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += json.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(json.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(json.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += float_repr(json.get<double>());
      break;
    case Json::value_t::string:
      out += repr_text(json.get_ref<const std::string&>());
      break;
    case Json::value_t::array:
      append_items(out, '[', ']', json, [&out](const Json& item) { append_json_repr(out, item); });
      break;
    case Json::value_t::object:
      append_items(out, '{', '}', json.items(), [&out](const auto& member) {
        append_entry(out, member.key(), [&] { append_json_repr(out, member.value()); });
      });
      break;
    case Json::value_t::binary:
      out += "b''";
      break;
  }
}

void append_value_repr(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Each alternative of the value's storage gets its own branch, and containers recurse item
        // by item.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += float_repr(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += repr_text(v);
        } else if constexpr (std::is_same_v<T, ValueList>) {
          append_items(out, '[', ']', v,
                       [&out](const Value& item) { append_value_repr(out, item); });
        } else if constexpr (std::is_same_v<T, ValueMap>) {
          append_items(out, '{', '}', v, [&out](const ValueMap::Entry& entry) {
            append_entry(out, entry.first, [&] { append_value_repr(out, entry.second); });
          });
        } else {
          // Any other alternative prints its type name in angle brackets, and a null one prints
          // "<NoneType object>".
          out += '<';
          out += v ? v->type_name() : std::string("NoneType");
          out += " object>";
        }
      },
      value.storage());
}

}  // namespace

std::string json_repr(const Json& json) {
  std::string out;
  append_json_repr(out, json);
  return out;
}

std::string json_str(const Json& json) {
  // Python's str differs from repr only for top-level strings, which come back unquoted; strings
  // inside containers stay quoted.
  if (json.is_string()) return json.get<std::string>();
  return json_repr(json);
}

std::string value_repr(const Value& value) {
  std::string out;
  append_value_repr(out, value);
  return out;
}

std::string value_str(const Value& value) {
  if (value.is_string()) return value.as_string();
  return value_repr(value);
}

bool truthy(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
      return json.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return json.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN compares unequal to 0.0, so it is truthy, as in Python.
      return json.get<double>() != 0.0;
    case Json::value_t::string:
      // nlohmann's empty() is false for every string.
      return !json.get_ref<const std::string&>().empty();
    default:
      // Arrays and objects are true when they have elements.
      return !json.empty();
  }
}

const char* json_type_name(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    // Discarded and binary values fall through to the generic "object".
    default:
      return "object";
  }
}

std::string error_repr(const std::exception& error) {
  // The result looks like a constructor call: the error's kind name, then its message as a quoted
  // Python string.
  return zelk::error_kind(error) + "(" + repr_text(error.what()) + ")";
}

zelk::AttributeError type_attribute_error(std::string_view type_name, std::string_view attribute) {
  // Wording matches Python's message for a missing attribute, with the type name in quotes.
  return zelk::AttributeError("'" + std::string(type_name) + "' object has no attribute '" + std::string(attribute) +
                              "'");
}

zelk::AttributeError attribute_error(const Json& value, std::string_view attribute) {
  return type_attribute_error(json_type_name(value), attribute);
}

zelk::TypeError not_iterable_error(const Json& value) {
  return zelk::TypeError("'" + std::string(json_type_name(value)) + "' object is not iterable");
}

}  // namespace zelk::py
