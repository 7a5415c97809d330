#include <zelk/py/format.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

#include "utf8.hpp"
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace zelk::py {

namespace {

struct Conversion {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int precision = -1;
  char conversion = 0;
};

// Pads to the width in code points, as Python counts characters.
std::string pad(std::string body, const Conversion& conv) {
  std::size_t len = detail::code_point_count(body);
  if (conv.width <= 0 || len >= static_cast<std::size_t>(conv.width)) return body;
  std::string fill(static_cast<std::size_t>(conv.width) - len, ' ');
  return conv.left ? body + fill : fill + body;
}

std::string format_integer(const FormatArg& arg, const Conversion& conv) {
  bool negative;
  unsigned long long magnitude;
  if (arg.kind == FormatArg::Kind::Float) {
    if (std::isnan(arg.float_value)) throw zelk::ValueError("cannot convert float NaN to integer");
    if (std::isinf(arg.float_value))
      throw zelk::ValueError("cannot convert float infinity to integer");
    double t = std::trunc(arg.float_value);
    negative = t < 0;
    double m = std::fabs(t);
    if (m >= 18446744073709551616.0) {
      // Beyond 64 bits: Python prints the exact integer; %.0f gives the same digits.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", m);
      std::string digits = buf;
      std::string sign = negative ? "-" : (conv.plus ? "+" : (conv.space ? " " : ""));
      return pad(sign + digits, conv);
    }
    magnitude = static_cast<unsigned long long>(m);
  } else if (arg.is_unsigned) {
    negative = false;
    magnitude = static_cast<unsigned long long>(arg.int_value);
  } else {
    negative = arg.int_value < 0;
    magnitude = negative ? 0ULL - static_cast<unsigned long long>(arg.int_value)
                         : static_cast<unsigned long long>(arg.int_value);
  }

  char buf[80];
  std::string prefix;
  switch (conv.conversion) {
    case 'x':
      std::snprintf(buf, sizeof buf, "%llx", magnitude);
      if (conv.alt) prefix = "0x";
      break;
    case 'X':
      std::snprintf(buf, sizeof buf, "%llX", magnitude);
      if (conv.alt) prefix = "0X";
      break;
    case 'o':
      std::snprintf(buf, sizeof buf, "%llo", magnitude);
      if (conv.alt) prefix = "0o";
      break;
    default:
      std::snprintf(buf, sizeof buf, "%llu", magnitude);
  }
  std::string digits = buf;
  if (conv.precision > 0 && digits.size() < static_cast<std::size_t>(conv.precision))
    digits.insert(0, static_cast<std::size_t>(conv.precision) - digits.size(), '0');
  std::string sign = negative ? "-" : (conv.plus ? "+" : (conv.space ? " " : ""));
  std::string head = sign + prefix;
  if (conv.zero && !conv.left && conv.width > 0 &&
      head.size() + digits.size() < static_cast<std::size_t>(conv.width)) {
    digits.insert(0, static_cast<std::size_t>(conv.width) - head.size() - digits.size(), '0');
  }
  return pad(head + digits, conv);
}

std::string format_float(const FormatArg& arg, const Conversion& conv) {
  double value =
      arg.kind == FormatArg::Kind::Float ? arg.float_value : static_cast<double>(arg.int_value);
  if (arg.kind == FormatArg::Kind::Integer && arg.is_unsigned)
    value = static_cast<double>(static_cast<std::uint64_t>(arg.int_value));
  std::string cfmt = "%";
  if (conv.left) cfmt += '-';
  if (conv.plus) cfmt += '+';
  if (conv.space) cfmt += ' ';
  if (conv.alt) cfmt += '#';
  if (conv.zero && std::isfinite(value)) cfmt += '0';
  if (conv.width > 0) cfmt += std::to_string(conv.width);
  cfmt += '.';
  cfmt += std::to_string(conv.precision < 0 ? 6 : conv.precision);
  cfmt += conv.conversion;
  int n = std::snprintf(nullptr, 0, cfmt.c_str(), value);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, cfmt.c_str(), value);
  return out;
}

}  // namespace

FormatArg json_format_arg(const Json& json) {
  FormatArg a;
  a.object = &json;
  a.to_str = [](const void* p) { return zelk::py::str(*static_cast<const Json*>(p)); };
  a.to_repr = [](const void* p) { return zelk::py::repr(*static_cast<const Json*>(p)); };
  a.type_name = json_type_name(json);
  switch (json.type()) {
    case Json::value_t::boolean:
      a.kind = FormatArg::Kind::Integer;
      a.int_value = json.get<bool>() ? 1 : 0;
      break;
    case Json::value_t::number_integer:
      a.kind = FormatArg::Kind::Integer;
      a.int_value = json.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      a.kind = FormatArg::Kind::Integer;
      a.int_value = static_cast<std::int64_t>(u);
      a.is_unsigned = u > static_cast<std::uint64_t>(INT64_MAX);
      break;
    }
    case Json::value_t::number_float:
      a.kind = FormatArg::Kind::Float;
      a.float_value = json.get<double>();
      break;
    default:
      break;
  }
  return a;
}

FormatArg value_format_arg(const Value& value) {
  FormatArg a;
  a.object = &value;
  a.to_str = [](const void* p) { return zelk::py::str(*static_cast<const Value*>(p)); };
  a.to_repr = [](const void* p) { return zelk::py::repr(*static_cast<const Value*>(p)); };
  if (value.is_bool()) {
    a.kind = FormatArg::Kind::Integer;
    a.int_value = value.as_bool() ? 1 : 0;
    a.type_name = "bool";
  } else if (value.is_int()) {
    a.kind = FormatArg::Kind::Integer;
    a.int_value = value.as_int();
    a.type_name = "int";
  } else if (value.is_double()) {
    a.kind = FormatArg::Kind::Float;
    a.float_value = value.as_double();
    a.type_name = "float";
  } else if (value.is_null()) {
    a.type_name = "NoneType";
  } else if (value.is_string()) {
    a.type_name = "str";
  } else if (value.is_list()) {
    a.type_name = "list";
  } else if (value.is_map()) {
    a.type_name = "dict";
  }
  return a;
}

std::string percent_format_args(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  const FormatArg* end = args.end();
  auto take = [&]() -> const FormatArg& {
    if (next == end) throw zelk::TypeError("not enough arguments for format string");
    return *next++;
  };
  auto star = [&]() -> int {
    const FormatArg& a = take();
    if (a.kind != FormatArg::Kind::Integer) throw zelk::TypeError("* wants int");
    return static_cast<int>(a.int_value);
  };

  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt, i);
      break;
    }
    out.append(fmt, i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) throw zelk::ValueError("incomplete format");
    if (fmt[i] == '(') throw zelk::TypeError("format requires a mapping");

    Conversion conv;
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-')
        conv.left = true;
      else if (c == '0')
        conv.zero = true;
      else if (c == '+')
        conv.plus = true;
      else if (c == ' ')
        conv.space = true;
      else if (c == '#')
        conv.alt = true;
      else
        break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      conv.width = star();
      if (conv.width < 0) {
        conv.left = true;
        conv.width = -conv.width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
        conv.width = conv.width * 10 + (fmt[i++] - '0');
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      conv.precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        conv.precision = std::max(0, star());
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
          conv.precision = conv.precision * 10 + (fmt[i++] - '0');
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) throw zelk::ValueError("incomplete format");
    conv.conversion = fmt[i];
    std::size_t index = i;
    ++i;

    switch (conv.conversion) {
      case '%':
        out += '%';
        break;
      case 's':
      case 'r': {
        const FormatArg& a = take();
        std::string body = conv.conversion == 's' ? a.str() : a.repr();
        if (conv.precision >= 0)
          body = std::string(detail::first_code_points(body, static_cast<std::size_t>(conv.precision)));
        out += pad(std::move(body), conv);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const FormatArg& a = take();
        bool decimal = conv.conversion == 'd' || conv.conversion == 'i' || conv.conversion == 'u';
        if (a.kind == FormatArg::Kind::Other || (!decimal && a.kind == FormatArg::Kind::Float)) {
          throw zelk::TypeError(std::string("%") + conv.conversion +
                                " format: " + (decimal ? "a real number" : "an integer") +
                                " is required, not " + a.type_name);
        }
        out += format_integer(a, conv);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        const FormatArg& a = take();
        if (a.kind == FormatArg::Kind::Other)
          throw zelk::TypeError(std::string("must be real number, not ") + a.type_name);
        out += format_float(a, conv);
        break;
      }
      default: {
        char buf[96];
        unsigned char uc = static_cast<unsigned char>(conv.conversion);
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu",
                      uc < 0x80 ? conv.conversion : '?', uc, index);
        throw zelk::ValueError(buf);
      }
    }
  }
  if (next != end) throw zelk::TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace zelk::py
