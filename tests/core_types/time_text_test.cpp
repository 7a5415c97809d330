#include <zelk_testing/manual_env.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <zelk/py/datetime.hpp>
#include <zelk/json.hpp>
#include "clients/utils.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::clients::utils {
namespace {

using zelk::Json;

// 2025-03-10T20:00:00Z: already 2025-03-11 in a zone seven hours east of UTC.
constexpr std::int64_t NOW_US = 1741636800LL * 1000000;

struct Case {
  Json time_str;
  bool is_end_time;
  std::optional<std::string> expected;
  std::vector<std::string> warnings;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    zelk::testing::LogCapture capture;
    EXPECT_EQ(convert_to_utc_iso(c.time_str, c.is_end_time), c.expected)
        << c.time_str << (c.is_end_time ? " (end)" : "");
    EXPECT_EQ(capture.messages("WARNING"), c.warnings) << c.time_str;
    EXPECT_EQ(capture.records().size(), c.warnings.size()) << c.time_str;
  }
}

// Local zone +07:00 at NOW_US.
class TimeTextTest : public ::testing::Test {
  zelk::testing::TimeZoneGuard zone_{"UTC-7"};
  zelk::testing::ManualEnvGuard clock_{zelk::testing::wall_us(NOW_US)};
};

TEST_F(TimeTextTest, ConvertsAcceptedShapesFromLocalTimeToUtc) {
  expect_cases({
      {"2025-01-01 12:30:45", false, "2025-01-01T05:30:45Z", {}},
      {" \t2025-01-01 12:30:45\n", false, "2025-01-01T05:30:45Z", {}},
      {"2025-01-01 12:30", false, "2025-01-01T05:30:00Z", {}},
      {"2025-01-01", false, "2024-12-31T17:00:00Z", {}},
      {"2025-01-01", true, "2025-01-01T16:59:59Z", {}},
      {"2025-01-01 23:00:00", true, "2025-01-01T16:00:00Z", {}},
      {"12:30:45", false, "2025-03-11T05:30:45Z", {}},  // today's local date
      {"2025-01-01T12:30:45Z", false, "2025-01-01T12:30:45Z", {}},
      {"2025-01-01T12:30:45+07:00", false, "2025-01-01T05:30:45Z", {}},
      {"2025-01-01T12:30:45.987654Z", false, "2025-01-01T12:30:45Z", {}},
      {"2025-01-01T12:30:45", false, "2025-01-01T05:30:45Z", {}},
      {"2025-01-01T12:30", false, "2025-01-01T05:30:00Z", {}},
      // Read by the ISO step: midnight, even as an end bound.
      {"20250101", true, "2024-12-31T17:00:00Z", {}},
      {"0999-06-01 10:00:00", false, "0999-06-01T03:00:00Z", {}},
  });
}

TEST_F(TimeTextTest, UnreadableTextsGiveNoneAndImpossibleFieldsWarn) {
  expect_cases({
      {Json(nullptr), false, std::nullopt, {}},
      {"", false, std::nullopt, {}},
      {"   ", false, std::nullopt, {}},
      {20250101, false, std::nullopt, {}},
      {Json::array({"2025-01-01"}), false, std::nullopt, {}},
      {"2025/01/01", false, std::nullopt, {}},
      {"yesterday", false, std::nullopt, {}},
      {"\xff", false, std::nullopt, {}},
      {" 2025-13-01 10:00:00 ",
       false,
       std::nullopt,
       {"Invalid time format '2025-13-01 10:00:00': time data '2025-13-01 10:00:00' does not match "
        "format '%Y-%m-%d %H:%M:%S'"}},
      {"24:00:00",
       false,
       std::nullopt,
       {"Invalid time format '24:00:00': time data '24:00:00' does not match format '%H:%M:%S'"}},
      {"2025-02-30",
       true,
       std::nullopt,
       {"Invalid time format '2025-02-30': day is out of range for month"}},
      // Nineteen characters (not bytes) with a blank at the eleventh: the full shape.
      {"2025-01-01 12:30:4\u00e9",
       false,
       std::nullopt,
       {"Invalid time format '2025-01-01 12:30:4\u00e9': unconverted data remains: \u00e9"}},
      // Shifts that would leave the years 1..9999 are unreadable too.
      {"0001-01-01",
       false,
       std::nullopt,
       {"Invalid time format '0001-01-01': date value out of range"}},
      {"9999-12-31T23:00:00-05:00",
       false,
       std::nullopt,
       {"Invalid time format '9999-12-31T23:00:00-05:00': date value out of range"}},
  });
}

TEST(TimeTextZoneTest, NaiveTimesUseTheOffsetInForceNow) {
  // New York in July (UTC-4): a winter date is shifted by the summer offset.
  zelk::testing::TimeZoneGuard zone("EST5EDT,M3.2.0,M11.1.0");
  zelk::testing::ManualEnvGuard clock(zelk::testing::wall_us(1752580800LL * 1000000));  // 2025-07-15T12:00:00Z
  expect_cases({
      {"2025-01-15 12:00:00", false, "2025-01-15T16:00:00Z", {}},
      {"2025-01-15T12:00:00-05:00", false, "2025-01-15T17:00:00Z", {}},
  });
  zelk::testing::TimeZoneGuard utc("UTC0");
  expect_cases({{"2025-01-01 00:00:00", false, "2025-01-01T00:00:00Z", {}}});
}

}  // namespace
}  // namespace zelk_memory::clients::utils
