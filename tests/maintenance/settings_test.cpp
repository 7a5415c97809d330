/*
 * Checks the helpers in dedupe::semantic that parse and validate maintenance environment values,
 * and MemoryMaintenanceSettings built from those values. Text that cannot be parsed falls back to
 * a default, while values that parse but break a bound are refused with a fixed message. The tests
 * cover booleans, integers, floats, weekday names, the range validators, the lookback cutoff,
 * settings read from a mapping versus the process environment, and the weekly slot that
 * scheduled_run_at and should_run_at derive. error_of turns an expected ValueError into its
 * message so tests can compare messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>
#include "dedupe/semantic/helpers.hpp"
#include <zelk_memory/memory_maintenance.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::memory_maintenance {
namespace {

namespace ds = dedupe::semantic;
using zelk::py::DateTime;
using Settings = MemoryMaintenanceSettings;

constexpr auto kWeekdayError = "cron_day must be a valid weekday alias such as 'sat' or 'saturday'";

// Runs the callable and returns the message of any zelk::ValueError it throws. If the callable
// returns normally, the result is the "<no error>" sentinel, so a comparison against an expected
// message fails visibly. Any other exception type propagates and fails the test.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const zelk::ValueError& error) {
    return error.what();
  }
  return "<no error>";
}

// Only the listed truth words give true, in any case and with surrounding whitespace, as "  YES "
// shows. Any other text that is present gives false whatever the default, including the empty
// string. The default only decides the result when the variable is absent (nullopt).
TEST(MaintenanceEnvParsing, BoolReadsOnlyTheTruthSet) {
  struct Case {
    std::optional<std::string> text;
    bool default_;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"  YES ", false, true}, {"On", false, true}, {"1", false, true},
                                         {"y", false, true},      {"true", false, true}, {"", true, false},
                                         {"no", true, false},     {"2", true, false},   {"enabled", true, false},
                                         {"\xff", true, false},   {std::nullopt, true, true},
                                         {std::nullopt, false, false}}) {
    // The case text is streamed so a failure shows which input broke.
    EXPECT_EQ(ds::_parse_bool_env(c.text, c.default_), c.expected) << c.text.value_or("<none>");
  }
}

// A sign and leading zeros are accepted ("007" gives 7). A decimal point, an exponent, a hex
// prefix, letters, empty text and absence all return the fallback 9. The int64 maximum is read
// exactly.
TEST(MaintenanceEnvParsing, IntFallsBackForTextThatIsNotAnInteger) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{{" 42 ", 42}, {"-3", -3}, {"007", 7}, {"", 9}, {"1.5", 9}, {"1e3", 9},
                                         {"0x10", 9}, {"abc", 9}, {std::nullopt, 9},
                                         {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}}) {
    EXPECT_EQ(ds::_parse_int_env(c.text, 9), c.expected) << c.text.value_or("<none>");
  }
}

// A well-formed integer just past either end of the int64 range is an error, not the fallback.
// Malformed text defaults, but oversized numbers are refused.
TEST(MaintenanceEnvParsing, IntegerBeyondSixtyFourBitsIsRefusedNotDefaulted) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "100000000000000000000000"}) {
    EXPECT_THROW(ds::_parse_int_env(std::string(text), 7), zelk::ValidationError) << text;
  }
}

// Decimal and exponent forms are read, with whitespace trimmed. Empty, non-numeric or absent text
// gives the default. NaN and infinity spellings are returned as values, so rejecting them is left
// to the validators.
TEST(MaintenanceEnvParsing, FloatReadsNumbersAndSpecialWords) {
  EXPECT_EQ(ds::_parse_float_env(std::string("0.8"), 0.65), 0.8);
  EXPECT_EQ(ds::_parse_float_env(std::string("1e-1"), 0.65), 0.1);
  EXPECT_EQ(ds::_parse_float_env(std::string(" 1.5 "), 0.65), 1.5);
  EXPECT_EQ(ds::_parse_float_env(std::string(""), 0.65), 0.65);
  EXPECT_EQ(ds::_parse_float_env(std::string("high"), 0.65), 0.65);
  EXPECT_EQ(ds::_parse_float_env(std::nullopt, 0.65), 0.65);
  EXPECT_TRUE(std::isnan(ds::_parse_float_env(std::string("NaN"), 0.65)));
  EXPECT_EQ(ds::_parse_float_env(std::string("-Infinity"), 0.65), -std::numeric_limits<double>::infinity());
}

// Full names, three-letter forms and longer abbreviations such as "Thurs", "weds" and "tues" all
// reduce to the lowercase three-letter alias. A two-letter prefix, a plural or a digit is refused
// with the shared message.
TEST(MaintenanceEnvParsing, WeekdaySpellingsBecomeTheirAlias) {
  for (const auto& [text, alias] : std::vector<std::pair<std::string, std::string>>{
           {" Saturday ", "sat"}, {"SAT", "sat"}, {"Thurs", "thu"}, {"weds", "wed"}, {"tues", "tue"}, {"sun", "sun"}}) {
    EXPECT_EQ(ds::_normalize_weekday_alias(text), alias) << text;
  }
  for (const char* text : {"", "sa", "saturdays", "6", "\xff"}) {
    EXPECT_EQ(error_of([&] { ds::_normalize_weekday_alias(text); }), kWeekdayError) << text;
  }
}

// The bounds are inclusive: both 0.0 and 1.0 pass. NaN fails like an out-of-range threshold. The
// minimum is 1 for candidates per anchor and 0 for target memories and lookback days.
TEST(MaintenanceEnvParsing, ValidatorsKeepInBoundValuesAndRefuseOthers) {
  EXPECT_EQ(ds::_validate_similarity_threshold(0.0), 0.0);
  EXPECT_EQ(ds::_validate_similarity_threshold(1.0), 1.0);
  for (double bad : {-0.01, 1.01, std::nan("")}) {
    EXPECT_EQ(error_of([&] { ds::_validate_similarity_threshold(bad); }),
              "similarity_threshold must be between 0.0 and 1.0")
        << bad;
  }
  EXPECT_EQ(ds::_validate_max_candidates_per_anchor(1), 1);
  EXPECT_EQ(error_of([] { ds::_validate_max_candidates_per_anchor(0); }), "max_candidates_per_anchor must be at least 1");
  EXPECT_EQ(ds::_validate_max_target_memories(0), 0);
  EXPECT_EQ(error_of([] { ds::_validate_max_target_memories(-1); }), "max_target_memories must be at least 0");
  EXPECT_EQ(ds::_validate_lookback_days(0), 0);
  EXPECT_EQ(error_of([] { ds::_validate_lookback_days(-1); }), "lookback_days must be at least 0");
}

// 2025-03-08 (a Saturday) 01:00:00 UTC.
constexpr std::int64_t kSaturdayUs = 1741395600LL * 1000000;

// Zero or negative days means no lower bound at all. Seven days gives the fake clock's time minus
// 7×24 hours, at the same time of day with a +00:00 offset.
TEST(MaintenanceEnvParsing, LookbackBoundIsNowMinusWholeDays) {
  zelk::testing::ManualEnvGuard clock(zelk::testing::wall_us(kSaturdayUs));
  EXPECT_EQ(ds::_build_lookback_since_utc(0), std::nullopt);
  EXPECT_EQ(ds::_build_lookback_since_utc(-5), std::nullopt);
  const auto since = ds::_build_lookback_since_utc(7);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->isoformat(), "2025-03-01T01:00:00+00:00");
}

// For example, 200'000'000 days × 86'400'000'000 µs per day is about 1.7e19, beyond int64's
// roughly 9.2e18. All three values raise a range error instead of wrapping.
TEST(MaintenanceEnvParsing, DayCountsBeyondTheCalendarAreRefusedNeverWrapped) {
  zelk::testing::ManualEnvGuard clock(zelk::testing::wall_us(kSaturdayUs));
  // Past year 1 by the calendar, and past the microsecond range by the multiplication.
  for (std::int64_t days : {std::int64_t{800'000}, std::int64_t{200'000'000}, std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(error_of([&] { ds::_build_lookback_since_utc(days); }),
              "lookback_days is too large: " + std::to_string(days) + " days before now is out of range");
  }
  // The message names the field passed as the first argument, so the same check serves
  // retention_days.
  EXPECT_EQ(error_of([] { ds::_utc_days_ago("retention_days", 1'000'000); }),
            "retention_days is too large: 1000000 days before now is out of range");
}

// WEEKDAY_INDEX_TO_ALIAS is indexed by weekday_index. A Monday reads "mon" and the day before it
// reads "sun", so the table runs Monday first and Sunday last.
TEST(MaintenanceEnvParsing, WeekdayIndexStartsOnMonday) {
  EXPECT_EQ(ds::WEEKDAY_INDEX_TO_ALIAS[ds::weekday_index(DateTime(2025, 3, 10))], "mon");
  EXPECT_EQ(ds::WEEKDAY_INDEX_TO_ALIAS[ds::weekday_index(DateTime(2025, 3, 9))], "sun");
}

// ---- settings ----

Settings from(Settings::EnvMapping env) { return Settings::from_env(env); }

// With no variables, both switches are off, so enabled() is false. str() prints booleans as
// True/False, quotes the day, and lists the fields in a fixed order that the later substring
// checks rely on.
TEST(MaintenanceSettings, DefaultsWithNoVariables) {
  const Settings s = from({});
  EXPECT_FALSE(s.retention_enabled());
  EXPECT_FALSE(s.dedupe_enabled());
  EXPECT_FALSE(s.enabled());
  EXPECT_EQ(s.similarity_threshold(), 0.65);
  EXPECT_EQ(s.cron_day(), "sat");
  EXPECT_EQ(s.cron_hour(), 1);
  EXPECT_EQ(s.cron_minute(), 0);
  EXPECT_EQ(s.max_candidates_per_anchor(), 100);
  EXPECT_EQ(s.max_target_memories(), 5000);
  EXPECT_EQ(s.lookback_days(), 7);
  EXPECT_EQ(s.retention_days(), 90);
  EXPECT_EQ(s, Settings());
  EXPECT_EQ(s.str(),
            "retention_enabled=False dedupe_enabled=False similarity_threshold=0.65 cron_day='sat' cron_hour=1 "
            "cron_minute=0 max_candidates_per_anchor=100 max_target_memories=5000 lookback_days=7 "
            "retention_days=90");
}

// Each case sets one variable and looks for its field in str(). Unparseable hour or threshold text
// keeps the default (1, 0.65), while any present weekday text is normalised. enabled() is true
// when either switch is on.
TEST(MaintenanceSettings, EnvironmentValuesThatRead) {
  struct Case {
    std::string variable, text;
    std::string expected_field;  // name=value in the text form
  };
  for (const Case& c : std::vector<Case>{
           {"MEMORY_DEDUP_ENABLED", "  YES ", "dedupe_enabled=True"},
           {"MEMORY_DEDUP_ENABLED", "", "dedupe_enabled=False"},
           {"MEMORY_DEDUP_ENABLED", "no", "dedupe_enabled=False"},
           {"MEMORY_RETENTION_ENABLED", "on", "retention_enabled=True"},
           {"MEMORY_RETENTION_CRON_HOUR", "letters", "cron_hour=1"},
           {"MEMORY_RETENTION_CRON_HOUR", "23", "cron_hour=23"},
           {"MEMORY_RETENTION_CRON_MINUTE", "59", "cron_minute=59"},
           {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "0.9", "similarity_threshold=0.9"},
           {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "letters", "similarity_threshold=0.65"},
           {"MEMORY_RETENTION_CRON_DAY", "Saturday", "cron_day='sat'"},
           {"MEMORY_RETENTION_CRON_DAY", " sat ", "cron_day='sat'"},
           {"MEMORY_RETENTION_CRON_DAY", "WEDNESDAY", "cron_day='wed'"},
           {"MEMORY_DEDUP_MAX_TARGET_MEMORIES", "0", "max_target_memories=0"},
           {"MEMORY_DEDUP_LOOKBACK_DAYS", "0", "lookback_days=0"},
           {"MEMORY_RETENTION_DAYS", "9223372036854775807", "retention_days=9223372036854775807"},
       }) {
    const std::string text = from({{c.variable, c.text}}).str();
    EXPECT_NE(text.find(c.expected_field), std::string::npos) << c.variable << "=" << c.text << " gave " << text;
  }
  EXPECT_TRUE(from({{"MEMORY_DEDUP_ENABLED", "yes"}}).enabled());
  EXPECT_TRUE(from({{"MEMORY_RETENTION_ENABLED", "1"}}).enabled());
}

// Text that parses but breaks a bound, an integer beyond 64 bits, and empty or unknown day text
// are all refused with ValidationError. An empty cron day is refused rather than defaulted, unlike
// an empty hour. retention_days needs at least 1 while lookback_days allows 0.
TEST(MaintenanceSettings, EnvironmentValuesThatBreakABound) {
  struct Case {
    std::string variable, text, message;
  };
  for (const Case& c : std::vector<Case>{
           {"MEMORY_RETENTION_CRON_HOUR", "24", "cron_hour must be between 0 and 23"},
           {"MEMORY_RETENTION_CRON_HOUR", "-1", "cron_hour must be between 0 and 23"},
           {"MEMORY_RETENTION_CRON_MINUTE", "60", "cron_minute must be between 0 and 59"},
           {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "1.5", "similarity_threshold must be between 0.0 and 1.0"},
           {"MEMORY_DEDUP_SIMILARITY_THRESHOLD", "nan", "similarity_threshold must be between 0.0 and 1.0"},
           {"MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR", "0", "max_candidates_per_anchor must be at least 1"},
           {"MEMORY_DEDUP_MAX_TARGET_MEMORIES", "-1", "max_target_memories must be at least 0"},
           {"MEMORY_DEDUP_LOOKBACK_DAYS", "-1", "lookback_days must be at least 0"},
           {"MEMORY_RETENTION_DAYS", "0", "retention_days must be at least 1"},
           {"MEMORY_RETENTION_DAYS", "99999999999999999999",
            "'99999999999999999999' is outside the 64-bit integer range"},
           {"MEMORY_DEDUP_LOOKBACK_DAYS", "-99999999999999999999",
            "'-99999999999999999999' is outside the 64-bit integer range"},
           {"MEMORY_RETENTION_CRON_DAY", "", kWeekdayError},
           {"MEMORY_RETENTION_CRON_DAY", "sa", kWeekdayError},
       }) {
    try {
      from({{c.variable, c.text}});
      // This line is reached only if from() returned instead of throwing.
      ADD_FAILURE() << c.variable << "=" << c.text << " was accepted";
    } catch (const zelk::ValidationError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.variable << "=" << c.text;
    }
  }
}

// A mapping, even an empty one, is the only source read. from_env() with no argument reads the
// process environment that the guard controls, so the bad hour and then the empty day make it
// throw. Unsetting the day restores the default.
TEST(MaintenanceSettings, EmptyMappingIgnoresTheProcessEnvironment) {
  zelk::testing::ManualEnvGuard env;
  env->set_var("MEMORY_RETENTION_ENABLED", "true");
  env->set_var("MEMORY_RETENTION_CRON_HOUR", "24");
  EXPECT_EQ(from({}), Settings());
  EXPECT_THROW(Settings::from_env(), zelk::ValidationError);
  env->set_var("MEMORY_RETENTION_CRON_HOUR", "5");
  env->set_var("MEMORY_RETENTION_CRON_DAY", "");
  EXPECT_EQ(error_of([] { Settings::from_env(); }), kWeekdayError);
  env->unset_var("MEMORY_RETENTION_CRON_DAY");
  const Settings s = Settings::from_env();
  EXPECT_TRUE(s.retention_enabled());
  EXPECT_EQ(s.cron_hour(), 5);
}

// Building from designated initialisers applies the same weekday normalisation and bound checks as
// reading the environment.
TEST(MaintenanceSettings, ConstructionNormalisesTheWeekdayAndChecksBounds) {
  EXPECT_EQ(Settings({.cron_day = "Wednesday"}).cron_day(), "wed");
  EXPECT_THROW(Settings({.cron_minute = 60}), zelk::ValidationError);
  EXPECT_THROW(Settings({.similarity_threshold = std::nan("")}), zelk::ValidationError);
  EXPECT_EQ(error_of([] { Settings({.cron_day = "someday"}); }), kWeekdayError);
}

// Slot: Saturday 01:00. 2025-03-08 is a Saturday.
class MaintenanceSlot : public ::testing::Test {
 protected:
  // The weekly slot is Saturday 01:00, with retention switched on.
  const Settings settings_{{.retention_enabled = true, .cron_day = "sat", .cron_hour = 1, .cron_minute = 0}};
  // Builds an aware UTC time in the fixture's month, the day given by the caller.
  static DateTime utc(int day, int hour, int minute, int second = 0) {
    return DateTime(2025, 3, day, hour, minute, second, 0, zelk::py::UTC);
  }
};

// On the slot day, any time from 01:00 onward maps back to the 01:00 slot, 23:30 included. Before
// 01:00, the day before, or the day after, there is no slot.
TEST_F(MaintenanceSlot, ScheduledRunAtInUtc) {
  zelk::testing::TimeZoneGuard zone("UTC0");
  struct Case {
    DateTime now;
    std::optional<DateTime> expected;
  };
  for (const Case& c : std::vector<Case>{{utc(8, 0, 59, 59), std::nullopt},
                                         {utc(8, 1, 0), utc(8, 1, 0)},
                                         {utc(8, 23, 30), utc(8, 1, 0)},
                                         {utc(9, 0, 10), std::nullopt},
                                         {utc(7, 12, 0), std::nullopt}}) {
    EXPECT_EQ(settings_.scheduled_run_at(c.now), c.expected) << c.now;
  }
}

// POSIX "UTC-7" means seven hours east. Friday 18:30 UTC is therefore Saturday 01:30 local, and
// the slot returned is Saturday 01:00 with a +07:00 offset.
TEST_F(MaintenanceSlot, NaiveTimeIsUtcAndTheSlotCarriesTheLocalOffset) {
  zelk::testing::TimeZoneGuard zone("UTC-7");
  const auto slot = settings_.scheduled_run_at(DateTime(2025, 3, 7, 18, 30));  // Friday 18:30 UTC
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->isoformat(), "2025-03-08T01:00:00+07:00");
}

// Every second of the slot minute counts, 01:00:00 through 01:00:59. One minute later, or the same
// time on another day, does not.
TEST_F(MaintenanceSlot, ShouldRunOnlyInTheSlotMinute) {
  zelk::testing::TimeZoneGuard zone("UTC0");
  EXPECT_TRUE(settings_.should_run_at(utc(8, 1, 0, 0)));
  EXPECT_TRUE(settings_.should_run_at(utc(8, 1, 0, 59)));
  EXPECT_FALSE(settings_.should_run_at(utc(8, 1, 1, 0)));
  EXPECT_FALSE(settings_.should_run_at(utc(7, 1, 0, 0)));
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance
