/*
 * Implements Python's printf-style "%" operator over a list of FormatArg values.
 * percent_format_args scans the format and parses each directive's flags, width, precision and
 * length letters into a Conversion. It then takes the next argument in order and hands it to the
 * integer, float, character or text formatter, and pad widens the result to the field width.
 * json_format_arg and value_format_arg build the FormatArg views: a numeric kind with its value, a
 * type name for error messages, and callbacks that produce str() and repr() of the wrapped object.
 * Only the object's address is kept, so the object must outlive the FormatArg.
 */
#include <zelk/py/format.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "utf8.hpp"
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace zelk::py {

namespace {

// Parsed form of one directive: the five flag letters, the field width (0 when none is given) and
// the precision. A precision of -1 means no '.' was seen; 0 or more is the number that followed
// it.
struct Conversion {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int precision = -1;
  char conversion = 0;
};

// Pads to the width in code points, as Python counts characters.
std::string pad(std::string body, const Conversion& conv) {
  // Width counts code points, so "é" (two UTF-8 bytes) under "%3s" gets two spaces, not one.
  std::size_t len = detail::code_point_count(body);
  if (conv.width <= 0 || len >= static_cast<std::size_t>(conv.width)) return body;
  std::string fill(static_cast<std::size_t>(conv.width) - len, ' ');
  return conv.left ? body + fill : fill + body;
}

// Sign, optional 0x/0X/0o prefix and digits are built separately, so zero-fill goes between prefix
// and digits and precision pads only the digits; e.g. "%#06x" of 255 gives head "0x", digits "ff",
// then two zeros to reach width 6: "0x00ff".
std::string format_integer(const FormatArg& arg, const Conversion& conv) {
  bool negative;
  unsigned long long magnitude;
  // The caller lets floats through only for d, i and u; they are cut toward zero, so -3.7 prints
  // as -3.
  if (arg.kind == FormatArg::Kind::Float) {
    if (std::isnan(arg.float_value)) throw zelk::ValueError("cannot convert float NaN to integer");
    if (std::isinf(arg.float_value))
      throw zelk::ValueError("cannot convert float infinity to integer");
    double t = std::trunc(arg.float_value);
    negative = t < 0;
    double m = std::fabs(t);
    // 2^64 and above cannot be held in unsigned long long; the largest double has 309 integer
    // digits, which fits the 400-byte buffer.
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
    // Only values above INT64_MAX carry is_unsigned; their bits sit in int_value and are read back
    // as the original uint64.
    magnitude = static_cast<unsigned long long>(arg.int_value);
  } else {
    negative = arg.int_value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN valid: -9223372036854775808 gives magnitude
    // 9223372036854775808, which signed negation could not hold.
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
  // Precision is a minimum digit count: "%.3d" of 7 gives "007", with sign and prefix kept outside
  // it.
  if (conv.precision > 0 && digits.size() < static_cast<std::size_t>(conv.precision))
    digits.insert(0, static_cast<std::size_t>(conv.precision) - digits.size(), '0');
  std::string sign = negative ? "-" : (conv.plus ? "+" : (conv.space ? " " : ""));
  std::string head = sign + prefix;
  // Zero-fill fills to the width between sign/prefix and digits, e.g. "%05d" of -42: head "-",
  // digits "42", 5-1-2 = 2 zeros, "-0042". A '-' flag overrides '0', leaving pad to add blanks on
  // the right.
  if (conv.zero && !conv.left && conv.width > 0 &&
      head.size() + digits.size() < static_cast<std::size_t>(conv.width)) {
    digits.insert(0, static_cast<std::size_t>(conv.width) - head.size() - digits.size(), '0');
  }
  return pad(head + digits, conv);
}

std::string format_float(const FormatArg& arg, const Conversion& conv) {
  // Integers are widened to double; an unsigned one is rebuilt from its uint64 bits first, so 2^63
  // stays positive instead of becoming -2^63.
  double value =
      arg.kind == FormatArg::Kind::Float ? arg.float_value : static_cast<double>(arg.int_value);
  if (arg.kind == FormatArg::Kind::Integer && arg.is_unsigned)
    value = static_cast<double>(static_cast<std::uint64_t>(arg.int_value));
  if (!std::isfinite(value)) {
    // Python writes NaN without a sign and zero-pads both kinds like numbers (C pads them
    // with blanks and may write "-nan").
    const bool upper = conv.conversion == 'F' || conv.conversion == 'E' || conv.conversion == 'G';
    std::string body = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    std::string sign = !std::isnan(value) && value < 0 ? "-" : (conv.plus ? "+" : (conv.space ? " " : ""));
    // e.g. "%05f" of infinity: sign "", body "inf", 5-0-3 = 2 zeros, giving "00inf".
    if (conv.zero && !conv.left && sign.size() + body.size() < static_cast<std::size_t>(conv.width)) {
      body.insert(0, static_cast<std::size_t>(conv.width) - sign.size() - body.size(), '0');
    }
    return pad(sign + body, conv);
  }
  // Finite values are handed to a C format rebuilt with the same flags and width and an explicit
  // precision (6 when none was given), so snprintf does the padding itself and pad is not called.
  std::string cfmt = "%";
  if (conv.left) cfmt += '-';
  if (conv.plus) cfmt += '+';
  if (conv.space) cfmt += ' ';
  if (conv.alt) cfmt += '#';
  if (conv.zero) cfmt += '0';
  if (conv.width > 0) cfmt += std::to_string(conv.width);
  cfmt += '.';
  cfmt += std::to_string(conv.precision < 0 ? 6 : conv.precision);
  cfmt += conv.conversion;
  // The first call, with a null buffer, only measures. The string is sized to that length, and the
  // second call writes into it, with size+1 leaving room for the terminating NUL.
  int n = std::snprintf(nullptr, 0, cfmt.c_str(), value);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, cfmt.c_str(), value);
  return out;
}

// Python's ascii(): the repr with every non-ASCII code point escaped.
std::string ascii_escape(std::string_view repr) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(repr.size());
  for (std::size_t i = 0; i < repr.size();) {
    char32_t cp;
    // A byte that does not start valid UTF-8 (decode_utf8 returns 0) is escaped as its own byte
    // value, e.g. a lone 0xFF becomes \xff.
    std::size_t len = detail::decode_utf8(repr, i, cp);
    if (len == 0) cp = static_cast<unsigned char>(repr[i]), len = 1;
    i += len;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    int digits = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
    out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xF]);
  }
  return out;
}

// %c: one character, given as its code point or as a one-character text.
std::string format_char(const FormatArg& arg) {
  if (arg.kind == FormatArg::Kind::Integer) {
    // is_unsigned marks a value above INT64_MAX, which is already out of range.
    if (arg.is_unsigned || arg.int_value < 0 || arg.int_value > 0x10FFFF) {
      throw zelk::ValueError("%c arg not in range(0x110000)");
    }
    const auto cp = static_cast<char32_t>(arg.int_value);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // Python makes a lone surrogate, which no UTF-8 text can hold.
      char buf[96];
      std::snprintf(buf, sizeof buf,
                    "'utf-8' codec can't encode character '\\u%04x' in position 0: surrogates not allowed",
                    static_cast<unsigned>(cp));
      throw zelk::UnicodeError(buf);
    }
    std::string out;
    detail::append_utf8(out, cp);
    return out;
  }
  // A text argument is accepted only when it holds exactly one code point; "ab" or "" falls
  // through to the TypeError.
  if (std::string_view(arg.type_name) == "str") {
    std::string text = arg.str();
    if (detail::code_point_count(text) == 1) return text;
  }
  throw zelk::TypeError("%c requires int or char");
}

}  // namespace

// JSON booleans become the integers 1 and 0, and numbers get their numeric kind. Strings, arrays,
// objects and null keep the default kind and are formatted through the str()/repr() callbacks.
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
      // A uint64 above INT64_MAX is stored bit-for-bit in int_value, e.g. 2^63 as INT64_MIN, with
      // is_unsigned set so readers can restore it.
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

// Same mapping for Value, without an unsigned case; a value of none of the listed kinds leaves
// type_name unset.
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

// Arguments are consumed strictly left to right through next: each directive and each '*' takes
// one. Running out throws, and any argument left after the whole format is scanned is an error
// too.
std::string percent_format_args(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  const FormatArg* end = args.end();
  auto take = [&]() -> const FormatArg& {
    if (next == end) throw zelk::TypeError("not enough arguments for format string");
    return *next++;
  };
  // A "*" argument: an int that fits a C int (Python's own limit for precision; widths
  // beyond it could never be written anyway).
  auto star = [&](const char* too_big) -> int {
    const FormatArg& a = take();
    if (a.kind != FormatArg::Kind::Integer) throw zelk::TypeError("* wants int");
    // is_unsigned means the value is above INT64_MAX, so it is too big as well.
    if (a.is_unsigned || a.int_value > INT_MAX || a.int_value < INT_MIN) throw zelk::ValueError(too_big);
    return static_cast<int>(a.int_value);
  };
  auto digits = [&](std::size_t& i, int& into, const char* too_big) {
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
      int digit = fmt[i] - '0';
      // Overflow is checked before multiplying: with into at 214748364, digit 7 is accepted
      // (giving INT_MAX, 2147483647) but digit 8 throws.
      if (into > (INT_MAX - digit) / 10) throw zelk::ValueError(too_big);
      into = into * 10 + digit;
    }
  };

  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t i = 0;
  while (i < fmt.size()) {
    std::size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      // The rest of the format holds no '%', so it is copied unchanged.
      out.append(fmt, i);
      break;
    }
    out.append(fmt, i, pct - i);
    i = pct + 1;
    if (i >= fmt.size()) throw zelk::ValueError("incomplete format");
    // %(key) directives need a mapping argument, which a positional list never is, so they always
    // fail.
    if (fmt[i] == '(') throw zelk::TypeError("format requires a mapping");
    if (fmt[i] == '%') {  // only a bare "%%" is a literal "%"
      out += '%';
      ++i;
      continue;
    }

    Conversion conv;
    // Flags may repeat and come in any order; parsing stops at the first other character.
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
    // A '*' width takes the next argument; a negative one turns on left-justify and is negated, so
    // -5 becomes width 5 with '-'. INT_MIN is rejected because its negation does not fit an int.
    if (i < fmt.size() && fmt[i] == '*') {
      int width = star("width too big");
      if (width == INT_MIN) throw zelk::ValueError("width too big");
      if (width < 0) {
        conv.left = true;
        width = -width;
      }
      conv.width = width;
      ++i;
    } else {
      digits(i, conv.width, "width too big");
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A bare '.' with no digits means precision 0, so "%.f" formats with zero decimals.
      conv.precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        // A negative '*' precision counts as 0.
        conv.precision = std::max(0, star("precision too big"));
        ++i;
      } else {
        digits(i, conv.precision, "precision too big");
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    // Length letters h, l and L are read and ignored; a conversion character must still follow
    // them.
    if (i >= fmt.size()) throw zelk::ValueError("incomplete format");
    conv.conversion = fmt[i];
    // index is the conversion's offset in fmt, reported by the unsupported-character error.
    std::size_t index = i;
    ++i;

    switch (conv.conversion) {
      case 's':
      case 'r':
      case 'a': {
        const FormatArg& a = take();
        // Precision cuts the text to that many code points before padding, e.g. "%.2s" of "héllo"
        // gives "hé".
        std::string body = conv.conversion == 's' ? a.str() : conv.conversion == 'r' ? a.repr() : ascii_escape(a.repr());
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
        // d, i and u accept floats and truncate them; x, X and o reject floats.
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
        // Any numeric kind is accepted here; format_float converts integers to double.
        if (a.kind == FormatArg::Kind::Other)
          throw zelk::TypeError(std::string("must be real number, not ") + a.type_name);
        out += format_float(a, conv);
        break;
      }
      case 'c':
        // %c is padded like text once format_char has built the character; precision plays no
        // part.
        out += pad(format_char(take()), conv);
        break;
      default: {
        // Python takes the argument first: with none left the error is the missing one.
        take();
        char buf[96];
        // A non-ASCII conversion byte is shown as '?' while its numeric value is still printed.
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
