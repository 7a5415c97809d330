// datetime behaviour: ISO reader, strptime subset, formatting, zones, arithmetic, clock.
#include <zelk_testing/manual_env.hpp>
#include <zelk/py/datetime.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cases.hpp"
#include <zelk/py/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/env_guard.hpp>

namespace {

using namespace std::chrono_literals;
using zelk::py::DateTime;
using zelk::py::UTC;

// POSIX TZ rules need no zone database: "UTC-7" is seven hours east of UTC.
constexpr const char* PLUS_SEVEN = "UTC-7";
// A POSIX rule with both a standard and a daylight part, so the offset in force differs between
// the January and July instants checked at the end of the zone test.
constexpr const char* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

using zelk::py::testing::ErrorCase;
using zelk::py::testing::expect_errors;
using zelk::py::testing::expect_texts;

// Round-trips through the parser and back to canonical text, so each row checks what was parsed,
// not how it was spelled.
std::string iso(std::string_view text) { return DateTime::fromisoformat(text).isoformat(); }

// Any single character, even multi-byte or a letter, may separate date and time. Digits after the
// sixth fractional place are dropped, not rounded, and a zero fraction vanishes. "Z" and "-00:00"
// both come back as "+00:00". Week dates start from ISO week 1: its Monday for 2025 is 2024-12-30,
// and a missing weekday means Monday.
TEST(PyDateTimeTest, FromIsoformatAcceptsPython311Forms) {
  expect_texts({
      {iso("2025-01-01"), "2025-01-01T00:00:00"},
      {iso("20250101"), "2025-01-01T00:00:00"},
      {iso("2025-01-01T12"), "2025-01-01T12:00:00"},
      {iso("2025-01-01T12:30"), "2025-01-01T12:30:00"},
      {iso("2025-01-01 12:30:45"), "2025-01-01T12:30:45"},
      {iso("2025-01-01x12:30:45"), "2025-01-01T12:30:45"},
      {iso("2025-01-01\xc2\xa0"
           "12:30"),
       "2025-01-01T12:30:00"},  // multi-byte separator
      {iso("20250101T123045"), "2025-01-01T12:30:45"},
      {iso("2025-01-01T1230"), "2025-01-01T12:30:00"},
      {iso("2025-01-01T12:30:45.5"), "2025-01-01T12:30:45.500000"},
      {iso("2025-01-01T12:30:45,123"), "2025-01-01T12:30:45.123000"},
      {iso("2025-01-01T12:30:45.1234567"), "2025-01-01T12:30:45.123456"},
      {iso("2025-01-01T12:30:45.000000"), "2025-01-01T12:30:45"},
      {iso("2025-01-01T12:30:45Z"), "2025-01-01T12:30:45+00:00"},
      {iso("2025-01-01T12:30:45-00:00"), "2025-01-01T12:30:45+00:00"},
      {iso("2025-01-01T12:30:45+07:00"), "2025-01-01T12:30:45+07:00"},
      {iso("2025-01-01T12:30:45.25-0330"), "2025-01-01T12:30:45.250000-03:30"},
      {iso("2025-01-01T12:30+05"), "2025-01-01T12:30:00+05:00"},
      {iso("2025-01-01T12:30:45+05:30:15.5"), "2025-01-01T12:30:45+05:30:15.500000"},
      {iso("2025-W01-1"), "2024-12-30T00:00:00"},
      {iso("2025W011"), "2024-12-30T00:00:00"},
      {iso("2025-W01"), "2024-12-30T00:00:00"},
      {iso("2020-W53-7T10:00"), "2021-01-03T10:00:00"},
  });
}

// Text that fails the grammar gets one generic message quoting the input. Text that parses but
// holds an out-of-range field gets a field-specific message instead.
TEST(PyDateTimeTest, FromIsoformatRefusesWithPythonMessages) {
  std::vector<ErrorCase> cases;
  // Week 54 and weekday 8 fall in the generic group, not the range group. A trailing space, a
  // lowercase "z" and a missing separator are also refused, although a lowercase letter is
  // accepted as a separator.
  for (std::string bad :
       {"", "2025", "2025-01", "2025-1-01", "2025-01-1", "2025/01/01", "2025-01-01T",
        "2025-01-01T1", "2025-01-01T12:3", "2025-01-01T12:30:45.", "2025-01-01T12:30:45+",
        "2025-01-01T12:30:45Zjunk", "2025-01-01T12:30:45 ", "2025-01-01T12:30z", "2025-01-0112:00",
        "2025-W54-1", "2025-W01-8", "2025-01-01T12:30:45+07:00x"}) {
    // The lambda captures bad by value because it runs inside expect_errors, after this loop has
    // finished.
    cases.push_back(
        {[bad] { DateTime::fromisoformat(bad); }, "Invalid isoformat string: '" + bad + "'"});
  }
  cases.push_back({[] { DateTime::fromisoformat("2025-13-01"); }, "month must be in 1..12"});
  cases.push_back({[] { DateTime::fromisoformat("2025-02-29"); }, "day is out of range for month"});
  cases.push_back({[] { DateTime::fromisoformat("0000-01-01"); }, "year 0 is out of range"});
  cases.push_back({[] { DateTime::fromisoformat("2025-01-01T24:00"); }, "hour must be in 0..23"});
  cases.push_back({[] { DateTime::fromisoformat("2025-01-01T12:60"); }, "minute must be in 0..59"});
  // Both the month (13) and the offset (24h) are invalid, yet the offset message is expected, so
  // the offset is checked first. The offset appears in timedelta repr form.
  cases.push_back({[] { DateTime::fromisoformat("2025-13-01T00:00+24:00"); },
                   "offset must be a timedelta strictly between -timedelta(hours=24) and "
                   "timedelta(hours=24), not datetime.timedelta(days=1)."});
  // Every row must raise ValueError or a subclass with exactly the listed text.
  expect_errors<zelk::ValueError>(cases);
}

std::string parse(std::string_view text, std::string_view format) {
  return DateTime::strptime(text, format).isoformat();
}

// Numeric fields take one or two digits, and whitespace in the format matches any run of blanks
// and tabs. Literal letters match case-insensitively. A format without a date yields 1900-01-01.
// In "2025111" the month greedily takes "11", leaving "1" for the day.
TEST(PyDateTimeTest, StrptimeMatchesLikePythonsPattern) {
  const char* full = "%Y-%m-%d %H:%M:%S";
  expect_texts({
      {parse("2025-01-01 12:30:45", full), "2025-01-01T12:30:45"},
      {parse("2025-1-5 7:5:3", full), "2025-01-05T07:05:03"},
      {parse("2025-01-01 \t 12:30", "%Y-%m-%d %H:%M"), "2025-01-01T12:30:00"},
      {parse("2025-01-01", "%Y-%m-%d"), "2025-01-01T00:00:00"},
      {parse("12:30:45", "%H:%M:%S"), "1900-01-01T12:30:45"},
      {parse("2025-01-01t10:00:00", "%Y-%m-%dT%H:%M:%S"), "2025-01-01T10:00:00"},
      {parse("2025-01-01 10:00:00.5", "%Y-%m-%d %H:%M:%S.%f"), "2025-01-01T10:00:00.500000"},
      {parse("20250101", "%Y%m%d"), "2025-01-01T00:00:00"},
      {parse("2025111", "%Y%m%d"), "2025-11-01T00:00:00"},  // first alternative wins
      {parse("100% 2025", "100%% %Y"), "2025-01-01T00:00:00"},
      {parse("\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa5-01-01", "%Y-%m-%d"), "2025-01-01T00:00:00"},
  });
  // A field outside its pattern's range, such as month 13 or hour 25, counts as a mismatch. Day 30
  // and second 60 match the pattern but fail the later range check. The day is checked before the
  // second, so the day message wins when both are bad.
  expect_errors<zelk::ValueError>({
      {[=] { DateTime::strptime("2025-13-01 00:00:00", full); },
       "time data '2025-13-01 00:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
      {[=] { DateTime::strptime("2025-01-01 25:00:00", full); },
       "time data '2025-01-01 25:00:00' does not match format '%Y-%m-%d %H:%M:%S'"},
      {[=] { DateTime::strptime("2025-01-01 12:30:45", "%Y-%m-%d %H:%M"); },
       "unconverted data remains: :45"},
      {[=] { DateTime::strptime("2025-02-30 12:00:60", full); }, "day is out of range for month"},
      {[=] { DateTime::strptime("2025-01-01 12:00:60", full); }, "second must be in 0..59"},
      {[=] { DateTime::strptime("0000-01-01", "%Y-%m-%d"); }, "year 0 is out of range"},
      {[=] { DateTime::strptime("x", "%Q"); }, "'Q' is a bad directive in format '%Q'"},
      {[=] { DateTime::strptime("x", "x%"); }, "stray % in format 'x%'"},
  });
}

// Covers isoformat separators and timespec truncation, strftime output, and timedelta_repr.
// timedelta_repr keeps seconds and microseconds non-negative, so -1h becomes days=-1,
// seconds=82800 (86400 - 3600).
TEST(PyDateTimeTest, IsoformatAndStrftimeForms) {
  // An offset with a seconds part prints as -03:30:15 in isoformat and as -033015 under %z. A
  // naive value prints an empty %z.
  DateTime t(2025, 3, 4, 5, 6, 7, 8009, -(3h + 30min + 15s));
  DateTime whole(2025, 3, 4, 5, 6, 7);
  expect_texts({
      {t.isoformat(), "2025-03-04T05:06:07.008009-03:30:15"},
      {t.isoformat(" ", "seconds"), "2025-03-04 05:06:07-03:30:15"},
      {t.isoformat("T", "milliseconds"), "2025-03-04T05:06:07.008-03:30:15"},
      {whole.isoformat("T", "microseconds"), "2025-03-04T05:06:07.000000"},
      {whole.isoformat("T", "minutes"), "2025-03-04T05:06"},
      {whole.isoformat("T", "hours"), "2025-03-04T05"},
      {DateTime(2025, 1, 1, 0, 0, 0, 0, UTC).isoformat(), "2025-01-01T00:00:00+00:00"},
      {t.strftime("%Y-%m-%dT%H:%M:%S.%f %z %y %%"), "2025-03-04T05:06:07.008009 -033015 25 %"},
      {whole.strftime("%z|"), "|"},
      {DateTime(1, 2, 3).strftime("%Y-%m-%dT%H:%M:%SZ"), "0001-02-03T00:00:00Z"},
      {t.date().isoformat(), "2025-03-04"},
      {zelk::py::timedelta_repr(0us), "datetime.timedelta(0)"},
      {zelk::py::timedelta_repr(-1h), "datetime.timedelta(days=-1, seconds=82800)"},
      {zelk::py::timedelta_repr(24h + 1s + 5us),
       "datetime.timedelta(days=1, seconds=1, microseconds=5)"},
  });
  // The replace call fails because 2025 has no February 29.
  expect_errors<zelk::ValueError>({
      {[=] { whole.isoformat("T", "nanoseconds"); }, "Unknown timespec value"},
      {[=] { whole.strftime("%A"); }, "unsupported strftime directive '%A'"},
      {[] { DateTime(2025, 1, 1, 0, 0, 0, 1000000); }, "microsecond must be in 0..999999"},
      {[] { DateTime(10000, 1, 1); }, "year 10000 is out of range"},
      {[] { DateTime(2024, 2, 29).replace({.year = 2025}); }, "day is out of range for month"},
  });
}

// A naive value is read as local time: 12:30 at +07:00 becomes 05:30 UTC. from_timestamp without a
// zone returns naive local time, 07:00 for instant 0. A negative fractional timestamp moves back
// into the previous second: -0.5 gives 23:59:59.5.
TEST(PyDateTimeTest, ZoneConversionsUseFixedOffsetsAndTheLocalZone) {
  zelk::testing::EnvGuard env;
  env.set("TZ", PLUS_SEVEN);
  DateTime aware = DateTime::fromisoformat("2025-01-01T12:30:45.5+07:00");
  DateTime naive(2025, 1, 1, 12, 30, 45);
  expect_texts({
      {aware.astimezone_utc().isoformat(), "2025-01-01T05:30:45.500000+00:00"},
      {aware.astimezone(-2h).isoformat(), "2025-01-01T03:30:45.500000-02:00"},
      {naive.astimezone_utc().isoformat(), "2025-01-01T05:30:45+00:00"},
      {naive.astimezone_local().isoformat(), "2025-01-01T12:30:45+07:00"},
      {DateTime(2025, 1, 1, 0, 0, 0, 0, UTC).astimezone_local().isoformat(),
       "2025-01-01T07:00:00+07:00"},
      {naive.replace_utc_offset(UTC).isoformat(), "2025-01-01T12:30:45+00:00"},
      {aware.replace_utc_offset(std::nullopt).isoformat(), "2025-01-01T12:30:45.500000"},
      {DateTime::from_timestamp(0).isoformat(), "1970-01-01T07:00:00"},
      {DateTime::from_timestamp(1.5, UTC).isoformat(), "1970-01-01T00:00:01.500000+00:00"},
      {DateTime::from_timestamp(-0.5, UTC).isoformat(), "1969-12-31T23:59:59.500000+00:00"},
      {DateTime::from_timestamp_us(1735689600000001, 7h).isoformat(),
       "2025-01-01T07:00:00.000001+07:00"},
  });
  // local_utc_offset takes an instant in Unix seconds and returns the offset in force at that
  // instant.
  EXPECT_EQ(zelk::py::local_utc_offset(0), 7h);
  // Naive 07:00 at +07:00 is 00:00 UTC, the same instant pinned as 1735689600 seconds in the clock
  // test.
  EXPECT_EQ(DateTime(2025, 1, 1, 7).timestamp(), 1735689600.0);
  EXPECT_EQ(DateTime(2025, 1, 1, 0, 0, 0, 250000, UTC).timestamp(), 1735689600.25);
  EXPECT_EQ(DateTime(2025, 1, 1, 0, 0, 0, 250000, UTC).timestamp_us(), 1735689600250000);

  // A zone with daylight saving: the offset in force at each instant.
  env.set("TZ", NEW_YORK);
  // In January the rule gives -5h, so noon is 17:00 UTC. In July it gives -4h, so noon is 16:00
  // UTC.
  EXPECT_EQ(DateTime(2025, 1, 15, 12).astimezone_utc().isoformat(), "2025-01-15T17:00:00+00:00");
  EXPECT_EQ(DateTime(2025, 7, 15, 12).astimezone_utc().isoformat(), "2025-07-15T16:00:00+00:00");
  EXPECT_EQ(DateTime(2025, 7, 15, 12).astimezone_local().utc_offset(), -4h);
  EXPECT_EQ(zelk::py::local_utc_offset(1735689600), -5h);
}

// Aware values compare by instant: 12:00+07:00 equals 05:00 UTC. Adding 36h keeps the offset, so
// 12:00 on the 1st becomes 00:00 on the 3rd. 2024 is a leap year, so February 28 to March 1 is
// 48h.
TEST(PyDateTimeTest, ArithmeticAndComparison) {
  DateTime a(2025, 1, 1, 12, 0, 0, 0, 7h);
  DateTime b(2025, 1, 1, 5, 0, 0, 0, UTC);
  DateTime naive(2025, 1, 1, 5);
  EXPECT_EQ(a, b);  // the same instant
  EXPECT_TRUE(a <= b && b >= a);
  EXPECT_LT(b, b + 1us);
  EXPECT_EQ((a + 36h).isoformat(), "2025-01-03T00:00:00+07:00");
  EXPECT_EQ((naive - 6h).isoformat(), "2024-12-31T23:00:00");
  EXPECT_EQ(DateTime(2024, 3, 1) - DateTime(2024, 2, 28), 48h);
  EXPECT_EQ(b - DateTime(2025, 1, 1, 6, 0, 0, 0, 1h), 0us);
  // Equality between aware and naive values is simply false, but ordering and subtraction between
  // them raise TypeError.
  EXPECT_FALSE(a == naive);
  EXPECT_THROW((void)(a < naive), zelk::TypeError);
  EXPECT_THROW(a - naive, zelk::TypeError);

  // Leaving years 1..9999 is an overflow, deliberately not a ValueError.
  expect_errors<zelk::py::OverflowError>({
      {[] { DateTime(1, 1, 1, 0, 0, 0, 0, 7h).astimezone_utc(); }, "date value out of range"},
      {[] { DateTime(9999, 12, 31, 23, 59, 59, 999999) + 1us; }, "date value out of range"},
      {[] { DateTime(9999, 12, 31, 23, 0, 0, 0, -2h).astimezone_utc(); },
       "date value out of range"},
  });
  // ValueError is caught first, so the flag is set only if the overflow raised here is also a
  // ValueError.
  bool value_error = false;
  try {
    DateTime(1, 1, 1) - 1us;
  } catch (const zelk::ValueError&) {
    value_error = true;
  } catch (const zelk::py::OverflowError&) {
  }
  EXPECT_FALSE(value_error);
}

// now_utc, now_local and now read the wall clock installed by ManualEnvGuard. now_local attaches
// the TZ offset, and now drops it.
TEST(PyDateTimeTest, NowReadsTheInstalledEnvironment) {
  zelk::testing::EnvGuard env;
  env.set("TZ", PLUS_SEVEN);
  const std::int64_t pinned = 1735689600123456;  // 2025-01-01T00:00:00.123456Z
  {
    // Pins the wall clock, in microseconds, for this scope.
    zelk::testing::ManualEnvGuard clock(zelk::testing::wall_us(pinned));
    EXPECT_EQ(DateTime::now_utc().isoformat(), "2025-01-01T00:00:00.123456+00:00");
    EXPECT_EQ(DateTime::now_local().isoformat(), "2025-01-01T07:00:00.123456+07:00");
    EXPECT_EQ(DateTime::now().isoformat(), "2025-01-01T07:00:00.123456");
    {
      // The nested guard overrides the outer pin. When it ends the outer value is back, as the
      // clock_now_us check below shows.
      zelk::testing::ManualEnvGuard inner(zelk::testing::wall_us(0));
      EXPECT_EQ(DateTime::now_utc().isoformat(), "1970-01-01T00:00:00+00:00");
    }
    EXPECT_EQ(zelk::py::clock_now_us(), pinned);
  }
  // Once both guards are gone the real clock is read again. The year check is only a plausibility
  // bound.
  EXPECT_NE(zelk::py::clock_now_us(), pinned);
  EXPECT_GE(DateTime::now_utc().year(), 2024);
}

}  // namespace
