/*
 * Parses text into int64 and double by the rules of Python's int() and float() in base 10. Both
 * first fold the text to ASCII and trim blanks, then read an optional sign and drop underscores
 * that sit between digits. The rest is checked character by character before converting. Any
 * failure throws ValueError quoting the repr of the original text.
 */
#include <zelk/py/number.hpp>

#include <locale.h>
#include <unicode/uchar.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <zelk/py/text.hpp>
#include "utf8.hpp"
#include <zelk/errors.hpp>

namespace zelk::py {

namespace {

// Python's first step for int() and float(): Unicode whitespace becomes ' ', Unicode
// decimal digits become ASCII digits, any other non-ASCII character becomes '?', so that
// the reading below is plain ASCII. Surrounding blanks are then cut.
std::string to_ascii_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp;
    std::size_t len = detail::decode_utf8(text, pos, cp);
    // An undecodable byte becomes '?', which no later check accepts, so the parse fails.
    if (len == 0) {
      out += '?';
      ++pos;
      continue;
    }
    pos += len;
    if (is_space(cp)) {
      out += ' ';
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
    } else {
      out += '?';
    }
  }
  std::size_t begin = out.find_first_not_of(' ');
  // All-blank or empty input yields "", which both parsers reject.
  if (begin == std::string::npos) return "";
  std::size_t end = out.find_last_not_of(' ');
  return out.substr(begin, end - begin + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes underscores that stand between two digits; false when an underscore stands
// anywhere else.
bool drop_underscores(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      // "1_000" gives "1000", while "_1", "1_", "1__0" and "1_." return false; in "1__0" the
      // second '_' follows an underscore rather than a digit.
      if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1]))
        return false;
      continue;
    }
    out += text[i];
  }
  text = std::move(out);
  return true;
}

[[noreturn]] void invalid_int(std::string_view text) {
  // Python's %.200R: the repr cut to 200 characters.
  throw zelk::ValueError("invalid literal for int() with base 10: " +
                         std::string(detail::first_code_points(repr_text(text), 200)));
}

[[noreturn]] void invalid_float(std::string_view text) {
  throw zelk::ValueError("could not convert string to float: " + repr_text(text));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

locale_t c_locale() {
  // Created once, on first use, and shared by all later calls.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::int64_t parse_int(std::string_view text) {
  std::string s = to_ascii_number_text(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits = s.substr(i);
  // The first character after the sign must be a digit, so "+_1", "--1" and "- 1" fail.
  if (digits.empty() || !is_digit(digits.front()) || !drop_underscores(digits)) invalid_int(text);
  unsigned long long magnitude = 0;
  // The negative side reaches one further: 9223372036854775808 is allowed only with '-', giving
  // INT64_MIN.
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  // Every character is checked before any overflow test, so a long number with a stray letter
  // reports an invalid literal, not overflow.
  for (char c : digits) {
    if (!is_digit(c)) invalid_int(text);
  }
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(c - '0');
    // Checked before multiplying: with magnitude 922337203685477580 and the positive limit, digit
    // 7 passes and digit 8 throws.
    if (magnitude > (limit - d) / 10)
      throw zelk::ValueError("int too large to convert to int64: " + repr_text(text));
    magnitude = magnitude * 10 + d;
  }
  return negative ? static_cast<std::int64_t>(0ULL - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

double parse_float(std::string_view text) {
  std::string s = to_ascii_number_text(text);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string body = s.substr(i);

  // The infinity and NaN words are matched case-insensitively after the sign, so "-INF" and "nAn"
  // are read. iequals lowers only its first argument, so the second must be lowercase.
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  // Underscores are dropped before the grammar check, so "1_0.5" reads as 10.5 and "1._5" fails.
  if (!drop_underscores(body)) invalid_float(text);

  // digits [. digits] | . digits, then an optional exponent.
  std::size_t p = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (p < n && is_digit(body[p])) ++p, ++int_digits;
  if (p < n && body[p] == '.') {
    ++p;
    while (p < n && is_digit(body[p])) ++p, ++frac_digits;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." fails.
  if (int_digits + frac_digits == 0) invalid_float(text);
  if (p < n && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < n && (body[p] == '+' || body[p] == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p < n && is_digit(body[p])) ++p, ++exp_digits;
    if (exp_digits == 0) invalid_float(text);
  }
  // Any leftover character fails the parse, which also keeps hex forms like "0x1p3" away from
  // strtod_l.
  if (p != n) invalid_float(text);
  // The C locale fixes '.' as the decimal point whatever the process locale is. The sign was
  // removed earlier and is applied afterwards.
  double value = strtod_l(body.c_str(), nullptr, c_locale());
  return negative ? -value : value;
}

}  // namespace zelk::py
