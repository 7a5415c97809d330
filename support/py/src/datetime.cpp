/*
 * Implements Python's datetime behaviour for a DateTime that is either naive or carries a fixed
 * UTC offset. It covers Python's range checks, an ISO 8601 reader that follows CPython's C reader,
 * a small strptime and strftime, timestamps and local-time conversion. Arithmetic, comparison and
 * conversion reduce a value to wall microseconds since 0001-01-01 (wall_us) and rebuild it with
 * from_wall_us, using proleptic Gregorian ordinals. Aware values subtract their offset to compare
 * instants. Local offsets come from localtime_r after tzset, so the TZ in force at call time
 * decides them; "now" readings come from the environment's clock through clock_now_us.
 */
#include <zelk/py/datetime.hpp>

#include <unicode/uchar.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include <zelk/py/errors.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include "utf8.hpp"
#include <zelk/env.hpp>
#include <zelk/errors.hpp>

namespace zelk::py {

namespace {

// US_PER_DAY is 86'400'000'000; offsets must stay strictly inside ±US_PER_DAY, and wall and
// timestamp values are counted in these units.
constexpr std::int64_t US_PER_SECOND = 1'000'000;
constexpr std::int64_t US_PER_DAY = 86'400 * US_PER_SECOND;
constexpr std::int64_t EPOCH_ORDINAL = 719'163;  // 1970-01-01

// C++ division truncates toward zero; this rounds toward negative infinity as Python's // does.
// For example, floor_div(-1, 86400) gives q = 0 with remainder -1 and mixed signs, so it returns
// -1; days before the epoch then land on the previous day rather than on day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Gregorian rule: 1900 is not leap (divisible by 100), 2000 is (divisible by 400).
bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must already be in 1..12 because it indexes the table directly; the constructor checks
// month before it calls this.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Proleptic Gregorian ordinal, 0001-01-01 being 1 (date.toordinal()).
std::int64_t ymd_to_ord(std::int64_t y, int m, int d) {
  // Shifting January and February into the previous year puts the leap day at the end of a
  // March-based year, so each 400-year era has exactly 146097 days. Trace for 1970-01-01: y =
  // 1969, era = 4, yoe = 369, doy = 1532/5 = 306, doe = 134685 + 92 - 3 + 306 = 135080. Then
  // 4*146097 + 135080 - 719468 = 0, plus EPOCH_ORDINAL gives 719163.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + EPOCH_ORDINAL;
}

// Inverse of ymd_to_ord with the same March-based eras. y is 64-bit and is not range-checked here;
// callers reject years outside what they allow.
void ord_to_ymd(std::int64_t ordinal, std::int64_t& y, int& m, int& d) {
  const std::int64_t z = ordinal - EPOCH_ORDINAL + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

[[noreturn]] void overflow() { throw OverflowError("date value out of range"); }

// An absent offset (naive) passes; a present one must lie strictly between -24h and +24h, so
// exactly ±24:00 is refused.
void check_offset(std::optional<Microseconds> offset) {
  if (offset && (offset->count() <= -US_PER_DAY || offset->count() >= US_PER_DAY)) {
    throw zelk::ValueError(
        "offset must be a timedelta strictly between -timedelta(hours=24) and "
        "timedelta(hours=24), not " +
        timedelta_repr(*offset) + ".");
  }
}

// The sign is taken first and the fields come from the absolute value, so -5h30m gives "-05:30"
// with colons and "-0530" without. Seconds appear only when seconds or microseconds are non-zero,
// and microseconds only when non-zero: -(5h30m15.5s) gives "-05:30:15.500000".
std::string format_offset(Microseconds offset, bool colons) {
  std::int64_t us = offset.count();
  char sign = '+';
  if (us < 0) {
    sign = '-';
    us = -us;
  }
  std::int64_t hours = us / (3600 * US_PER_SECOND);
  std::int64_t minutes = us / (60 * US_PER_SECOND) % 60;
  std::int64_t seconds = us / US_PER_SECOND % 60;
  std::int64_t micro = us % US_PER_SECOND;
  char buf[40];
  const char* sep = colons ? ":" : "";
  int n = std::snprintf(buf, sizeof buf, "%c%02lld%s%02lld", sign, static_cast<long long>(hours),
                        sep, static_cast<long long>(minutes));
  std::string out(buf, static_cast<std::size_t>(n));
  if (seconds || micro) {
    std::snprintf(buf, sizeof buf, "%s%02lld", sep, static_cast<long long>(seconds));
    out += buf;
    if (micro) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micro));
      out += buf;
    }
  }
  return out;
}

// tzset runs on every call so that a TZ change after start-up is seen by localtime_r. A time_t
// that the platform cannot break down raises OverflowError instead of returning garbage fields.
std::tm local_tm(std::int64_t posix_seconds) {
  ::tzset();  // see TZ changes made after start-up
  std::time_t t = static_cast<std::time_t>(posix_seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr)
    throw OverflowError("timestamp out of range for platform time_t");
  return tm;
}

// Wall-clock microseconds since 0001-01-01 of a local time reading.
std::int64_t tm_wall_seconds(const std::tm& tm) {
  // The result counts whole seconds (ordinal minus one, times 86400, plus the time of day), the
  // unit that local_wall_to_posix_seconds compares after subtracting its epoch_wall.
  return (ymd_to_ord(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) - 1) * 86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// The installed clock is shared so that readers call it outside the lock: user code never runs
// under it, and a test may swap clocks while other threads read.

// ---- fromisoformat (CPython 3.11's C reader, step for step) ----

const char* parse_digits(const char* p, int* var, std::size_t num_digits) {
  // Exactly num_digits ASCII digits are read and accumulated onto *var, which callers zero first.
  // The unsigned subtraction makes any byte below '0', the terminating NUL included, wrap to a
  // large value, so a single test rejects both sides. The result is nullptr on the first
  // non-digit, otherwise the position after the digits.
  for (std::size_t i = 0; i < num_digits; ++i) {
    unsigned tmp = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (tmp > 9) return nullptr;
    *var = *var * 10 + static_cast<int>(tmp);
    ++p;
  }
  return p;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// (ordinal + 6) % 7 is 0 for Monday, since ordinal 1 is a Monday. ISO week 1 holds the year's
// first Thursday, so when 1 January falls on Friday to Sunday (weekday above 3) week 1 starts the
// following Monday. For example, 2021-01-01 is a Friday (4), so week 1 begins on 4 January.
std::int64_t iso_week1_monday(int year) {
  std::int64_t first_day = ymd_to_ord(year, 1, 1);
  std::int64_t first_weekday = (first_day + 6) % 7;
  std::int64_t week1_monday = first_day - first_weekday;
  if (first_weekday > 3) week1_monday += 7;
  return week1_monday;
}

// Returns 0 on success, -2 for a week out of range or a resulting year outside 0..99999, and -3
// for a day outside 1..7. The constructor later narrows the year to 1..9999.
int iso_to_ymd(int iso_year, int iso_week, int iso_day, int* year, int* month, int* day) {
  if (iso_week <= 0 || iso_week >= 53) {
    bool out_of_range = true;
    if (iso_week == 53) {
      // 53 weeks in years starting on a Thursday, and leap years starting on a Wednesday.
      std::int64_t first_weekday = (ymd_to_ord(iso_year, 1, 1) + 6) % 7;
      if (first_weekday == 3 || (first_weekday == 2 && is_leap(iso_year))) out_of_range = false;
    }
    if (out_of_range) return -2;
  }
  if (iso_day <= 0 || iso_day >= 8) return -3;
  std::int64_t y;
  ord_to_ymd(iso_week1_monday(iso_year) + (iso_week - 1) * 7 + iso_day - 1, y, *month, *day);
  if (y < 0 || y > 99999) return -2;
  *year = static_cast<int>(y);
  return 0;
}

// Returns the byte length of the date part, where the date/time separator character begins.
// Examples: "YYYY-MM-DD…" gives 10, "YYYY-Www" gives 8, "YYYY-Www-D" gives 10, "YYYYMMDD" gives 8,
// and a 7-byte text is all date. The caller guarantees at least 7 bytes, so s[4] and s[5] exist.
// The (size_t)-1 result marks an incomplete week form such as "YYYY-Www-" with nothing after it.
std::size_t find_separator(const char* s, std::size_t len) {
  if (len == 7) return 7;
  if (s[4] == '-') {
    if (s[5] == 'W') {
      if (len < 8) return static_cast<std::size_t>(-1);
      if (len > 8 && s[8] == '-') {
        if (len == 9) return static_cast<std::size_t>(-1);
        if (len > 10 && is_ascii_digit(s[10])) return 8;  // YYYY-Www-HH… more likely than a day
        return 10;
      }
      return 8;
    }
    return 10;
  }
  if (s[4] == 'W') {
    std::size_t idx = 7;
    for (; idx < len; ++idx)
      if (!is_ascii_digit(s[idx])) break;
    // In the compact week form, a run of digits that ends before index 9 is all date; a longer run
    // carries into the time, and the parity of its end picks a 7- or 8-byte date.
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }
  return 8;
}

// Returns 0 or a negative code, and the caller treats any negative as invalid. The '-' after the
// year decides whether month and day must also be separated. A week date without a day means its
// Monday, and iso_to_ymd's -2 and -3 codes shift to -5 and -6.
int parse_isoformat_date(const char* s, int* year, int* month, int* day) {
  const char* p = parse_digits(s, year, 4);
  if (p == nullptr) return -1;
  const bool uses_separator = *p == '-';
  if (uses_separator) ++p;
  if (*p == 'W') {
    ++p;
    int iso_week = 0, iso_day = 0;
    p = parse_digits(p, &iso_week, 2);
    if (p == nullptr) return -3;
    // The caller passes the date part NUL-terminated, so *p tells whether a day follows.
    if (*p != '\0') {
      if (uses_separator && *(p++) != '-') return -2;
      p = parse_digits(p, &iso_day, 1);
      if (p == nullptr) return -4;
    } else {
      iso_day = 1;
    }
    int rv = iso_to_ymd(*year, iso_week, iso_day, year, month, day);
    return rv ? -3 + rv : 0;
  }
  p = parse_digits(p, month, 2);
  if (p == nullptr) return -1;
  if (uses_separator && *(p++) != '-') return -2;
  p = parse_digits(p, day, 2);
  if (p == nullptr) return -1;
  return 0;
}

// Result: negative when malformed, 0 when the text ends cleanly at a NUL, 1 when some other
// character stands at tstr_end (a zone sign, or trailing text). Groups are two digits each. The
// character after the hour decides whether ':' separates the groups; without it, a digit is
// stepped back over (--p) and read as the next group, so "1230" reads 12:30.
int parse_hh_mm_ss_ff(const char* tstr, const char* tstr_end, int* hour, int* minute, int* second,
                      int* microsecond) {
  *hour = *minute = *second = *microsecond = 0;
  const char* p = tstr;
  int* vals[3] = {hour, minute, second};
  bool has_separator = true;
  for (std::size_t i = 0; i < 3; ++i) {
    p = parse_digits(p, vals[i], 2);
    if (p == nullptr) return -3;
    char c = *(p++);
    if (i == 0) has_separator = c == ':';
    // The group reached the end of this part, and c is what stands there. For "12:30+01:00", c is
    // '+' after the minutes and the result is 1; for a bare "12:30" it is the string's NUL and the
    // result is 0.
    if (p >= tstr_end) return c != '\0';
    if (has_separator && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (!has_separator) {
      --p;
    } else {
      return -4;
    }
  }
  std::size_t len_remains = static_cast<std::size_t>(tstr_end - p);
  // Up to six fraction digits are read and fewer are scaled up to microseconds: ".5" reads 5 and
  // the correction 100000 makes 500000. A non-digit inside the counted span fails the read.
  std::size_t to_parse = len_remains >= 6 ? 6 : len_remains;
  if (to_parse == 0) return -3;  // a bare "." or "," with no digits
  p = parse_digits(p, microsecond, to_parse);
  if (p == nullptr) return -3;
  static const int correction[] = {100000, 10000, 1000, 100, 10};
  if (to_parse < 6) *microsecond *= correction[to_parse - 1];
  while (is_ascii_digit(*p)) ++p;  // digits beyond microseconds are dropped
  return *p != '\0';
}

// Returns 0 for a naive time, 1 when an offset was read, negative when invalid. The do-while looks
// at the first byte even for an empty part, where it reads the string's NUL; tzinfo_pos then
// passes p_end and the time read fails. 'Z' must be the last character. For a signed zone, the
// sign applies to both the seconds and the microseconds: "-05:30" gives tzoffset -19800.
int parse_isoformat_time(const char* s, std::size_t len, int* hour, int* minute, int* second,
                         int* microsecond, int* tzoffset, int* tzmicrosecond) {
  const char* p_end = s + len;
  const char* tzinfo_pos = s;
  do {
    if (*tzinfo_pos == 'Z' || *tzinfo_pos == '+' || *tzinfo_pos == '-') break;
  } while (++tzinfo_pos < p_end);

  int rv = parse_hh_mm_ss_ff(s, tzinfo_pos, hour, minute, second, microsecond);
  if (rv < 0) return rv;
  if (tzinfo_pos == p_end) return rv == 1 ? -5 : 0;  // trailing text without a zone
  if (tzinfo_pos > p_end) return -5;
  if (*tzinfo_pos == 'Z') {
    *tzoffset = 0;
    *tzmicrosecond = 0;
    return *(tzinfo_pos + 1) != '\0' ? -5 : 1;
  }
  int tzsign = *tzinfo_pos == '-' ? -1 : 1;
  ++tzinfo_pos;
  int tzhour = 0, tzminute = 0, tzsecond = 0;
  rv = parse_hh_mm_ss_ff(tzinfo_pos, p_end, &tzhour, &tzminute, &tzsecond, tzmicrosecond);
  *tzoffset = tzsign * (tzhour * 3600 + tzminute * 60 + tzsecond);
  *tzmicrosecond *= tzsign;
  return rv ? -5 : 1;
}

// ---- strptime ----

bool is_unicode_digit(char32_t cp, int* value) {
  // ASCII digits take the fast path. Other code points count when ICU classes them as decimal
  // digits (general category Nd), and u_charDigitValue gives their value, so Arabic-Indic three
  // reads as 3.
  if (cp >= '0' && cp <= '9') {
    *value = static_cast<int>(cp - '0');
    return true;
  }
  if (cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
    *value = u_charDigitValue(static_cast<UChar32>(cp));
    return true;
  }
  return false;
}

// Unlike digit(), this accepts only the given ASCII range; it serves the character classes such as
// [0-2] that Python's strptime patterns spell with ASCII.
bool in_ascii(char32_t cp, char lo, char hi) {
  return cp >= static_cast<char32_t>(lo) && cp <= static_cast<char32_t>(hi);
}

// literal holds the code point of a Literal token, field the directive letter of a Field token; a
// Whitespace token stands for one or more whitespace characters.
struct Token {
  enum class Kind { Literal, Whitespace, Field } kind;
  char32_t literal = 0;
  char field = 0;
};

// A backtracking matcher that behaves like a regex match anchored at the start but not at the end.
// It holds references to the text and tokens, which must outlive it. captures_ keeps one (start,
// length) per token index, and only Field entries are read afterwards.
class StrptimeMatcher {
 public:
  StrptimeMatcher(const std::u32string& text, const std::vector<Token>& tokens)
      : text_(text), tokens_(tokens), captures_(tokens.size()) {}

  // Depth-first over tokens: the first complete path wins, and end_ records where it stopped. With
  // "%d" on "123", the alternative [1-2]\d succeeds first with length 2, so end_ is 2 and the
  // caller reports the "3" as unconverted.
  bool match(std::size_t pos, std::size_t index) {
    if (index == tokens_.size()) {
      end_ = pos;
      return true;
    }
    const Token& token = tokens_[index];
    switch (token.kind) {
      case Token::Kind::Literal:
        // Literals compare under ICU's default simple case folding, so a format "T" matches a "t"
        // in the text.
        if (pos < text_.size() &&
            u_foldCase(static_cast<UChar32>(text_[pos]), U_FOLD_CASE_DEFAULT) ==
                u_foldCase(static_cast<UChar32>(token.literal), U_FOLD_CASE_DEFAULT))
          return match(pos + 1, index + 1);
        return false;
      case Token::Kind::Whitespace: {
        std::size_t end = pos;
        while (end < text_.size() && is_space(text_[end])) ++end;
        for (std::size_t stop = end; stop > pos; --stop)  // greedy \s+, backing off
          if (match(stop, index + 1)) return true;
        return false;
      }
      case Token::Kind::Field:
        // The capture is written before recursing and overwritten on each retry, so after success
        // it holds the alternative actually used.
        for (std::size_t len : candidates(token.field, pos)) {
          captures_[index] = {pos, len};
          if (match(pos + len, index + 1)) return true;
        }
        return false;
    }
    return false;
  }

  std::size_t end() const { return end_; }
  std::pair<std::size_t, std::size_t> capture(std::size_t index) const { return captures_[index]; }

 private:
  // Past the end this yields 0, which no pattern accepts, so candidates never reads beyond the
  // text.
  char32_t at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : 0; }
  bool digit(std::size_t pos) const {
    int v;
    return pos < text_.size() && is_unicode_digit(text_[pos], &v);
  }

  // Lengths of the alternatives of the field's pattern that match at pos, in pattern order.
  std::vector<std::size_t> candidates(char field, std::size_t pos) const {
    std::vector<std::size_t> out;
    const char32_t c0 = at(pos), c1 = at(pos + 1);
    switch (field) {
      // \d takes any Unicode decimal digit, so a year may be written in another script's digits;
      // the ASCII-class alternatives below do not.
      case 'Y':  // \d\d\d\d
        if (digit(pos) && digit(pos + 1) && digit(pos + 2) && digit(pos + 3)) out.push_back(4);
        break;
      case 'm':  // 1[0-2]|0[1-9]|[1-9]
        if (c0 == '1' && in_ascii(c1, '0', '2')) out.push_back(2);
        if (c0 == '0' && in_ascii(c1, '1', '9')) out.push_back(2);
        if (in_ascii(c0, '1', '9')) out.push_back(1);
        break;
      // Alternatives are listed in the pattern's order, which decides which one backtracking tries
      // first; the last one admits a blank before a single-digit day.
      case 'd':  // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
        if (c0 == '3' && in_ascii(c1, '0', '1')) out.push_back(2);
        if (in_ascii(c0, '1', '2') && digit(pos + 1)) out.push_back(2);
        if (c0 == '0' && in_ascii(c1, '1', '9')) out.push_back(2);
        if (in_ascii(c0, '1', '9')) out.push_back(1);
        if (c0 == ' ' && in_ascii(c1, '1', '9')) out.push_back(2);
        break;
      case 'H':  // 2[0-3]|[0-1]\d|\d
        if (c0 == '2' && in_ascii(c1, '0', '3')) out.push_back(2);
        if (in_ascii(c0, '0', '1') && digit(pos + 1)) out.push_back(2);
        if (digit(pos)) out.push_back(1);
        break;
      case 'M':  // [0-5]\d|\d
        if (in_ascii(c0, '0', '5') && digit(pos + 1)) out.push_back(2);
        if (digit(pos)) out.push_back(1);
        break;
      case 'S':  // 6[0-1]|[0-5]\d|\d
        if (c0 == '6' && in_ascii(c1, '0', '1')) out.push_back(2);
        if (in_ascii(c0, '0', '5') && digit(pos + 1)) out.push_back(2);
        if (digit(pos)) out.push_back(1);
        break;
      // Longest first, from six digits down to one, so later tokens can reclaim digits by
      // backtracking.
      case 'f': {  // [0-9]{1,6}, greedy
        std::size_t n = 0;
        while (n < 6 && in_ascii(at(pos + n), '0', '9')) ++n;
        for (; n > 0; --n) out.push_back(n);
        break;
      }
    }
    return out;
  }

  const std::u32string& text_;
  const std::vector<Token>& tokens_;
  std::vector<std::pair<std::size_t, std::size_t>> captures_;
  std::size_t end_ = 0;
};

// Non-digits in the capture are skipped, which drops the blank of a " 5" day. The widths are
// capped at six digits, so the value fits an int.
int field_value(const std::u32string& text, std::pair<std::size_t, std::size_t> capture) {
  int value = 0;
  for (std::size_t i = capture.first; i < capture.first + capture.second; ++i) {
    int digit;
    if (is_unicode_digit(text[i], &digit)) value = value * 10 + digit;  // " 5" day: skip blank
  }
  return value;
}

}  // namespace

// Normalised as Python's timedelta: days are floored and seconds and microseconds are never
// negative. -1 µs gives days -1, seconds 86399 and microseconds 999999; a zero delta prints
// "datetime.timedelta(0)".
std::string timedelta_repr(Microseconds delta) {
  std::int64_t us = delta.count();
  std::int64_t days = floor_div(us, US_PER_DAY);
  std::int64_t rest = us - days * US_PER_DAY;
  std::int64_t seconds = rest / US_PER_SECOND;
  std::int64_t micro = rest % US_PER_SECOND;
  std::string parts;
  auto add = [&parts](const char* name, std::int64_t v) {
    if (!parts.empty()) parts += ", ";
    parts += name;
    parts += '=';
    parts += std::to_string(v);
  };
  if (days) add("days", days);
  if (seconds) add("seconds", seconds);
  if (micro) add("microseconds", micro);
  return "datetime.timedelta(" + (parts.empty() ? std::string("0") : parts) + ")";
}

std::string Date::isoformat() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int microsecond,
                   std::optional<Microseconds> utc_offset)
    : year_(year),
      month_(month),
      day_(day),
      hour_(hour),
      minute_(minute),
      second_(second),
      microsecond_(microsecond),
      offset_(utc_offset) {
  // The checks run in Python's order, so the first failing field decides the message. The day
  // bound depends on both year and month, so 29 February passes only in leap years.
  if (year < 1 || year > 9999)
    throw zelk::ValueError("year " + std::to_string(year) + " is out of range");
  if (month < 1 || month > 12) throw zelk::ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month))
    throw zelk::ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw zelk::ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw zelk::ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw zelk::ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999)
    throw zelk::ValueError("microsecond must be in 0..999999");
  check_offset(utc_offset);
}

// Wall fields as microseconds since 0001-01-01 00:00, ignoring the offset: 0001-01-01 is 0, and
// 1970-01-01 is 719162 days' worth. The 9999 maximum stays far inside int64.
std::int64_t DateTime::wall_us() const noexcept {
  return (ymd_to_ord(year_, month_, day_) - 1) * US_PER_DAY +
         ((hour_ * 60LL + minute_) * 60 + second_) * US_PER_SECOND + microsecond_;
}

// floor_div keeps negative inputs on the earlier day with a non-negative remainder. A year outside
// 1..9999 raises OverflowError "date value out of range" when overflow_is_error is set, and
// ValueError like the constructor otherwise. The offset is stored without checking, and callers
// check it first.
DateTime DateTime::from_wall_us(std::int64_t wall_us, std::optional<Microseconds> offset,
                                bool overflow_is_error) {
  const std::int64_t days = floor_div(wall_us, US_PER_DAY);
  const std::int64_t rest = wall_us - days * US_PER_DAY;
  std::int64_t y;
  DateTime out;
  ord_to_ymd(days + 1, y, out.month_, out.day_);
  if (y < 1 || y > 9999) {
    if (overflow_is_error) overflow();
    throw zelk::ValueError("year " + std::to_string(y) + " is out of range");
  }
  out.year_ = static_cast<int>(y);
  out.hour_ = static_cast<int>(rest / (3600 * US_PER_SECOND));
  out.minute_ = static_cast<int>(rest / (60 * US_PER_SECOND) % 60);
  out.second_ = static_cast<int>(rest / US_PER_SECOND % 60);
  out.microsecond_ = static_cast<int>(rest % US_PER_SECOND);
  out.offset_ = offset;
  return out;
}

DateTime DateTime::fromisoformat(std::string_view text) {
  auto invalid = [&]() -> zelk::ValueError {
    return zelk::ValueError("Invalid isoformat string: " + repr_text(text));
  };
  // At least seven code points are required, and NUL is refused because the readers treat NUL as
  // the end of a part.
  if (detail::code_point_count(text) < 7 || text.find('\0') != std::string_view::npos)
    throw invalid();
  const std::string s(text);  // NUL-terminated: the reader looks one byte past a part
  const char* base = s.c_str();
  const std::size_t len = s.size();
  const std::size_t sep = find_separator(base, len);
  if (sep == static_cast<std::size_t>(-1) || sep > len) throw invalid();

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
  int tzoffset = 0, tzusec = 0;
  const std::string date_part = s.substr(0, sep);
  // date_part is its own NUL-terminated copy, so a date that stops short fails on the NUL instead
  // of reading into the time.
  int rv = parse_isoformat_date(date_part.c_str(), &year, &month, &day);
  if (rv == 0 && len > sep) {
    // The separator is one character, which may take several bytes.
    const char* p = base + sep;
    unsigned char lead = static_cast<unsigned char>(*p);
    // Any character may separate date and time. Its UTF-8 lead byte gives its length (ASCII 1,
    // 0xE0 to 0xEF 3, 0xF0 and above 4, otherwise 2), and the check below refuses a separator that
    // would run past the text.
    p += (lead & 0x80) == 0 ? 1 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF0) == 0xF0 ? 4 : 2;
    if (p > base + len) throw invalid();
    rv = parse_isoformat_time(p, static_cast<std::size_t>(base + len - p), &hour, &minute, &second,
                              &microsecond, &tzoffset, &tzusec);
  }
  if (rv < 0) throw invalid();

  std::optional<Microseconds> offset;
  if (rv == 1) {
    offset = Microseconds(static_cast<std::int64_t>(tzoffset) * US_PER_SECOND + tzusec);
    // Checking here makes an invalid offset win over an invalid date: "2021-02-30T00:00+24:00"
    // reports the offset, not the day.
    check_offset(offset);  // the zone is built before the date is checked
  }
  return DateTime(year, month, day, hour, minute, second, microsecond, offset);
}

DateTime DateTime::strptime(std::string_view text, std::string_view format) {
  std::vector<Token> tokens;
  const std::u32string fmt = detail::to_code_points(format);
  // The format becomes a token list. A run of format whitespace collapses into one Whitespace
  // token, "%%" becomes a literal '%', and only Y m d H M S f are fields. Any other directive
  // raises, as does a trailing '%'.
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char32_t c = fmt[i];
    if (c == '%') {
      if (i + 1 >= fmt.size())
        throw zelk::ValueError("stray % in format '" + std::string(format) + "'");
      char32_t d = fmt[++i];
      if (d == '%') {
        tokens.push_back({Token::Kind::Literal, '%', 0});
      } else if (d == 'Y' || d == 'm' || d == 'd' || d == 'H' || d == 'M' || d == 'S' || d == 'f') {
        tokens.push_back({Token::Kind::Field, 0, static_cast<char>(d)});
      } else {
        std::string directive;
        detail::append_utf8(directive, d);
        throw zelk::ValueError("'" + directive + "' is a bad directive in format '" +
                               std::string(format) + "'");
      }
    } else if (is_space(c)) {
      while (i + 1 < fmt.size() && is_space(fmt[i + 1])) ++i;
      tokens.push_back({Token::Kind::Whitespace, 0, 0});
    } else {
      tokens.push_back({Token::Kind::Literal, c, 0});
    }
  }

  const std::u32string data = detail::to_code_points(text);
  StrptimeMatcher matcher(data, tokens);
  if (!matcher.match(0, 0)) {
    throw zelk::ValueError("time data " + repr_text(text) + " does not match format " +
                           repr_text(format));
  }
  if (matcher.end() != data.size()) {
    throw zelk::ValueError(
        "unconverted data remains: " +
        detail::from_code_points(std::u32string_view(data).substr(matcher.end())));
  }

  // Fields missing from the format default to 1900-01-01 00:00:00.000000. When a directive
  // repeats, the later capture overwrites the earlier.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, fraction = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::Kind::Field) continue;
    auto capture = matcher.capture(i);
    int value = field_value(data, capture);
    switch (tokens[i].field) {
      case 'Y':
        year = value;
        break;
      case 'm':
        month = value;
        break;
      case 'd':
        day = value;
        break;
      case 'H':
        hour = value;
        break;
      case 'M':
        minute = value;
        break;
      case 'S':
        second = value;
        break;
      case 'f':
        // A short fraction is scaled to microseconds: "5" captured with length 1 becomes 500000.
        for (std::size_t n = capture.second; n < 6; ++n) value *= 10;
        fraction = value;
        break;
    }
  }
  // Python reads the day of the year first, so the date is checked before the time.
  DateTime(year, month, day);
  return DateTime(year, month, day, hour, minute, second, fraction);
}

// The split floors, so the microsecond part is never negative: -1 µs gives second -1 and micro
// 999999. Without an offset the local breakdown is naive; with one, the wall time is the POSIX
// microseconds plus the offset plus the microseconds from 0001-01-01 to the epoch.
DateTime DateTime::from_timestamp_us(std::int64_t microseconds,
                                     std::optional<Microseconds> utc_offset) {
  check_offset(utc_offset);
  std::int64_t seconds = floor_div(microseconds, US_PER_SECOND);
  int micro = static_cast<int>(microseconds - seconds * US_PER_SECOND);
  if (!utc_offset) {
    std::tm tm = local_tm(seconds);
    return DateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    micro);
  }
  // Years outside 1..9999 fail like the constructor, as Python's fromtimestamp does.
  return from_wall_us(microseconds + utc_offset->count() + (EPOCH_ORDINAL - 1) * US_PER_DAY,
                      utc_offset, false);
}

DateTime DateTime::from_timestamp(double seconds, std::optional<Microseconds> utc_offset) {
  if (std::isnan(seconds)) throw zelk::ValueError("Invalid value NaN (not a number)");
  double intpart;
  double floatpart = std::modf(seconds, &intpart);
  // The fraction is rounded to whole microseconds, and the carry keeps it in 0..999999. For
  // 1.9999999, 999999.9 rounds to 1000000 and becomes 2 s plus 0. For -1.5, -500000 becomes 500000
  // and the seconds become -2.
  floatpart = std::nearbyint(floatpart * 1e6);  // half-even under the default rounding mode
  if (floatpart >= 1e6) {
    floatpart -= 1e6;
    intpart += 1.0;
  } else if (floatpart < 0) {
    floatpart += 1e6;
    intpart -= 1.0;
  }
  // The negated comparison also refuses infinities. ±9.2e12 seconds keeps the product with
  // US_PER_SECOND inside int64.
  if (!(intpart > -9.2e12 && intpart < 9.2e12))
    throw OverflowError("timestamp out of range for platform time_t");
  return from_timestamp_us(
      static_cast<std::int64_t>(intpart) * US_PER_SECOND + static_cast<std::int64_t>(floatpart),
      utc_offset);
}

DateTime DateTime::now_utc() { return from_timestamp_us(clock_now_us(), UTC); }

// The local offset is taken at the same floored second, so the returned aware value carries the
// offset in force at that instant.
DateTime DateTime::now_local() {
  std::int64_t now = clock_now_us();
  return from_timestamp_us(now, local_utc_offset(floor_div(now, US_PER_SECOND)));
}

DateTime DateTime::now() { return from_timestamp_us(clock_now_us()); }

// Unset fields keep their current values, and the constructor checks the result again: replacing
// the day with 31 on a June date raises. The offset is kept unchanged.
DateTime DateTime::replace(const DateTimeReplace& f) const {
  return DateTime(f.year.value_or(year_), f.month.value_or(month_), f.day.value_or(day_),
                  f.hour.value_or(hour_), f.minute.value_or(minute_), f.second.value_or(second_),
                  f.microsecond.value_or(microsecond_), offset_);
}

// Only the label changes: the wall fields stay the same, so the instant moves by the difference of
// the offsets.
DateTime DateTime::replace_utc_offset(std::optional<Microseconds> utc_offset) const {
  check_offset(utc_offset);
  DateTime out = *this;
  out.offset_ = utc_offset;
  return out;
}

// Solves local(u) == wall time for u, preferring the earlier reading in a repeated hour and
// the later one in a skipped hour, like Python's datetime._mktime with fold 0.
std::int64_t DateTime::local_wall_to_posix_seconds() const {
  // t is the wall time read as if it were UTC, and a is the offset that applies at t, a first
  // guess. If TZ were a fixed +1h, a = 3600, u1 = t - 3600 maps back to t, and the offset a day
  // earlier is also 3600, so u1 is returned.
  const std::int64_t epoch_wall = (EPOCH_ORDINAL - 1) * 86400;
  const std::int64_t t = floor_div(wall_us(), US_PER_SECOND) - epoch_wall;
  auto local = [&](std::int64_t u) { return tm_wall_seconds(local_tm(u)) - epoch_wall; };
  const std::int64_t max_fold_seconds = 24 * 3600;
  std::int64_t a = local(t) - t;
  std::int64_t u1 = t - a;
  std::int64_t t1 = local(u1);
  std::int64_t b;
  if (t1 == t) {
    // Looking 24 hours earlier finds the other offset when a transition lies within that day; if
    // it matches a, the wall time is unambiguous.
    std::int64_t u2 = u1 - max_fold_seconds;
    b = local(u2) - u2;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  std::int64_t u2 = t - b;
  std::int64_t t2 = local(u2);
  if (t2 == t) return u2;
  if (t1 == t) return u1;
  // Neither candidate maps back to t, so the wall time falls in a skipped hour, and the later
  // candidate is returned.
  return std::max(u1, u2);
}

DateTime DateTime::astimezone(Microseconds utc_offset) const {
  check_offset(utc_offset);
  Microseconds mine;
  if (offset_) {
    mine = *offset_;
  } else {
    // A naive value is read as local time: its instant is solved first, and the offset in force
    // then is used.
    mine = local_utc_offset(local_wall_to_posix_seconds());
  }
  // This goes through UTC wall time, then adds the target offset; with the default flag, either
  // step can leave years 1..9999 and raise. For example, 12:00 at +02:00 converted to -05:00
  // passes 10:00 UTC and gives 05:00.
  DateTime utc = from_wall_us(wall_us() - mine.count(), utc_offset);
  return from_wall_us(utc.wall_us() + utc_offset.count(), utc_offset);
}

DateTime DateTime::astimezone_local() const {
  std::int64_t posix =
      offset_ ? floor_div(timestamp_us(), US_PER_SECOND) : local_wall_to_posix_seconds();
  return astimezone(local_utc_offset(posix));
}

std::string DateTime::isoformat(std::string_view sep, std::string_view timespec) const {
  char buf[64];
  std::string out = date().isoformat();
  out += sep;
  // "auto" shows microseconds only when they are non-zero. "milliseconds" truncates, so 123999 µs
  // prints ".123".
  if (timespec == "auto") timespec = microsecond_ ? "microseconds" : "seconds";
  if (timespec == "hours") {
    std::snprintf(buf, sizeof buf, "%02d", hour_);
  } else if (timespec == "minutes") {
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour_, minute_);
  } else if (timespec == "seconds") {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour_, minute_, second_);
  } else if (timespec == "milliseconds") {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", hour_, minute_, second_,
                  microsecond_ / 1000);
  } else if (timespec == "microseconds") {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", hour_, minute_, second_, microsecond_);
  } else {
    throw zelk::ValueError("Unknown timespec value");
  }
  out += buf;
  if (offset_) out += format_offset(*offset_, true);
  return out;
}

std::string DateTime::strftime(std::string_view format) const {
  std::string out;
  auto number = [&out](int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    out += buf;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Only %Y %y %m %d %H %M %S %f, %z and %% are known, and each number is zero-padded to a fixed
    // width: year 33 prints "0033". %z prints nothing for a naive value and has no colons, as in
    // "+0530". Bytes outside directives are copied as they are, so UTF-8 text passes through.
    if (++i >= format.size()) throw zelk::ValueError("stray % in format");
    const char directive = format[i];
    if (directive == '%') {
      out += '%';
    } else if (directive == 'z') {
      if (offset_) out += format_offset(*offset_, false);
    } else {
      const std::string_view names = "YymdHMSf";
      const int values[] = {year_, year_ % 100, month_,  day_,
                            hour_, minute_,     second_, microsecond_};
      const int widths[] = {4, 2, 2, 2, 2, 2, 2, 6};
      const std::size_t at = names.find(directive);
      if (at == std::string_view::npos) {
        throw zelk::ValueError(std::string("unsupported strftime directive '%") + directive + "'");
      }
      number(values[at], widths[at]);
    }
  }
  return out;
}

std::int64_t DateTime::timestamp_us() const {
  // A naive value is local wall time solved to its instant; an aware one subtracts its offset and
  // the wall length of 0001-01-01 to 1970-01-01.
  if (!offset_) return local_wall_to_posix_seconds() * US_PER_SECOND + microsecond_;
  return wall_us() - offset_->count() - (EPOCH_ORDINAL - 1) * US_PER_DAY;
}

double DateTime::timestamp() const {
  if (!offset_) return static_cast<double>(local_wall_to_posix_seconds()) + microsecond_ / 1e6;
  return static_cast<double>(timestamp_us()) / 1e6;
}

DateTime DateTime::operator+(Microseconds delta) const {
  // Arithmetic is on wall time with the offset kept, so for a naive local value it ignores DST
  // changes, as Python's does; years leaving 1..9999 raise through from_wall_us.
  return from_wall_us(wall_us() + delta.count(), offset_);
}

DateTime DateTime::operator-(Microseconds delta) const {
  return from_wall_us(wall_us() - delta.count(), offset_);
}

// Aware values are compared as UTC instants; naive values by wall time alone.
Microseconds DateTime::operator-(const DateTime& other) const {
  if (is_aware() != other.is_aware())
    throw zelk::TypeError("can't subtract offset-naive and offset-aware datetimes");
  std::int64_t a = wall_us() - (offset_ ? offset_->count() : 0);
  std::int64_t b = other.wall_us() - (other.offset_ ? other.offset_->count() : 0);
  return Microseconds(a - b);
}

bool operator==(const DateTime& a, const DateTime& b) {
  // Mixed awareness compares unequal instead of raising, as in Python. Aware values with different
  // offsets are equal when they name the same instant: 12:00+02:00 equals 10:00+00:00.
  if (a.is_aware() != b.is_aware()) return false;
  return (a - b).count() == 0;
}

std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
  if (a.is_aware() != b.is_aware())
    throw zelk::TypeError("can't compare offset-naive and offset-aware datetimes");
  return (a - b).count() <=> 0;
}

std::ostream& operator<<(std::ostream& out, const DateTime& value) {
  return out << value.isoformat(" ");
}

std::chrono::seconds local_utc_offset(std::int64_t posix_seconds) {
  // tm_gmtoff counts seconds east of UTC, so a zone ahead of UTC gives a positive offset.
  return std::chrono::seconds(local_tm(posix_seconds).tm_gmtoff);
}

std::int64_t clock_now_us() {
  // Microseconds since the clock's epoch, taken from the current environment's clock, so the clock
  // installed there decides every "now".
  return std::chrono::duration_cast<Microseconds>(zelk::current_env()->now().time_since_epoch()).count();
}

}  // namespace zelk::py
