#pragma once
// Python's datetime behaviour: naive values or values with a fixed UTC offset, microsecond
// precision, years 1..9999, the 3.11 ISO-8601 reader, a strptime subset, isoformat, and a
// replaceable clock for "now".
//
//   auto t = DateTime::fromisoformat("2025-01-01T12:30:45.5+07:00");
//   t.astimezone_utc().isoformat()            → "2025-01-01T05:30:45.500000+00:00"
//   DateTime::strptime("2025-01-01 10:00", "%Y-%m-%d %H:%M")
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::py {

// A timedelta, in microseconds.
using Microseconds = std::chrono::microseconds;

// The zero offset (timezone.utc).
inline constexpr Microseconds UTC{0};

// Python's repr of a timedelta: "datetime.timedelta(days=-1, seconds=3600)".
std::string timedelta_repr(Microseconds delta);

struct Date {
  int year = 1;
  int month = 1;
  int day = 1;

  std::string isoformat() const;  // "2025-01-31"
  friend auto operator<=>(const Date&, const Date&) = default;
};

// Fields to change in DateTime::replace; unset fields keep their value.
struct DateTimeReplace {
  std::optional<int> year, month, day, hour, minute, second, microsecond;
};

class DateTime {
 public:
  // As datetime(...): ValueError "year 0 is out of range", "month must be in 1..12",
  // "day is out of range for month", "hour must be in 0..23", "minute must be in 0..59",
  // "second must be in 0..59", "microsecond must be in 0..999999", or the offset message
  // when |utc_offset| is 24 hours or more.
  DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
           int microsecond = 0, std::optional<Microseconds> utc_offset = std::nullopt);

  // datetime.fromisoformat of Python 3.11: dates YYYY-MM-DD, YYYYMMDD and ISO week dates;
  // any one-character separator; HH[:MM[:SS[.f…]]] or the basic forms; a fraction of any
  // length after "." or "," (digits beyond six dropped); "Z" or ±HH[:MM[:SS[.ffffff]]].
  // ValueError "Invalid isoformat string: '<text>'", or the constructor's range messages.
  static DateTime fromisoformat(std::string_view text);

  // datetime.strptime for the directives %Y %m %d %H %M %S %f and %%, matched the way
  // Python's pattern does (one-digit fields allowed, whitespace in the format matches any
  // run of whitespace, missing fields default to 1900-01-01 00:00:00). ValueError
  // "time data '<text>' does not match format '<format>'", "unconverted data remains: <rest>",
  // "'<c>' is a bad directive in format '<format>'", or the constructor's range messages.
  static DateTime strptime(std::string_view text, std::string_view format);

  // datetime.fromtimestamp: without an offset the local wall-clock time (naive); with one,
  // that zone. The fraction is rounded half-even to microseconds.
  static DateTime from_timestamp(double seconds,
                                 std::optional<Microseconds> utc_offset = std::nullopt);
  static DateTime from_timestamp_us(std::int64_t microseconds,
                                    std::optional<Microseconds> utc_offset = std::nullopt);

  // The current instant, read through clock_now_us().
  static DateTime now_utc();    // datetime.now(timezone.utc)
  static DateTime now_local();  // datetime.now().astimezone(): local offset attached
  static DateTime now();        // datetime.now(): naive local wall-clock time

  int year() const noexcept { return year_; }
  int month() const noexcept { return month_; }
  int day() const noexcept { return day_; }
  int hour() const noexcept { return hour_; }
  int minute() const noexcept { return minute_; }
  int second() const noexcept { return second_; }
  int microsecond() const noexcept { return microsecond_; }
  bool is_aware() const noexcept { return offset_.has_value(); }
  std::optional<Microseconds> utc_offset() const noexcept { return offset_; }
  Date date() const noexcept { return {year_, month_, day_}; }

  DateTime replace(const DateTimeReplace& fields) const;
  // replace(tzinfo=…): the same wall-clock fields with another offset, or naive.
  DateTime replace_utc_offset(std::optional<Microseconds> utc_offset) const;

  // The same instant at another offset. A naive value is read as local wall-clock time, as
  // Python does. OverflowError "date value out of range" past year 1..9999.
  DateTime astimezone(Microseconds utc_offset) const;
  DateTime astimezone_utc() const { return astimezone(UTC); }
  // datetime.astimezone(): the local zone's offset in force at this instant.
  DateTime astimezone_local() const;

  // sep is one character; timespec "auto", "hours", "minutes", "seconds", "milliseconds" or
  // "microseconds" (ValueError "Unknown timespec value" otherwise). Offsets show as +HH:MM,
  // with :SS and .ffffff only when not zero.
  std::string isoformat(std::string_view sep = "T", std::string_view timespec = "auto") const;

  // strftime for %Y (always four digits) %m %d %H %M %S %f %y %z %%; ValueError for
  // other directives.
  std::string strftime(std::string_view format) const;

  // POSIX time; a naive value is local wall-clock time.
  double timestamp() const;
  std::int64_t timestamp_us() const;

  // Timedelta arithmetic; OverflowError "date value out of range" past year 1..9999.
  DateTime operator+(Microseconds delta) const;
  DateTime operator-(Microseconds delta) const;
  // TypeError "can't subtract offset-naive and offset-aware datetimes" when mixed.
  Microseconds operator-(const DateTime& other) const;

  // Aware values compare as instants, naive ones by their fields. Equality of a naive and an
  // aware value is false; ordering them raises TypeError "can't compare offset-naive and
  // offset-aware datetimes".
  friend bool operator==(const DateTime& a, const DateTime& b);
  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b);

  friend std::ostream& operator<<(std::ostream& out, const DateTime& value);  // isoformat(" ")

 private:
  DateTime() = default;
  // Fields of microseconds since 0001-01-01T00:00; outside years 1..9999 an OverflowError
  // (arithmetic) or the constructor's ValueError (readings of a timestamp).
  static DateTime from_wall_us(std::int64_t wall_us, std::optional<Microseconds> offset,
                               bool overflow_is_error = true);
  std::int64_t wall_us() const noexcept;  // microseconds since 0001-01-01T00:00 of the fields
  std::int64_t local_wall_to_posix_seconds() const;

  int year_ = 1, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, second_ = 0, microsecond_ = 0;
  std::optional<Microseconds> offset_;
};

// The UTC offset of the process's local time zone at a POSIX instant (localtime_r's
// tm_gmtoff; TZ changes are seen after tzset).
std::chrono::seconds local_utc_offset(std::int64_t posix_seconds);

// The clock behind now_*: microseconds since the POSIX epoch on the wall clock of the installed
// environment (zelk::current_env(); a test installs a zelk::ManualEnv to pin it).
std::int64_t clock_now_us();

}  // namespace zelk::py
