/*
 * Checks deprecation warnings. warn_deprecated shows a warning once for each pair of source place
 * and text, and a caller may supply the place. Concurrent repeats from one place show once, and
 * with no capture the default handler writes one stderr line per warning. The registry of shown
 * warnings persists between calls until reset_warning_registry clears it. The stderr test resets
 * before and after, so earlier warnings cannot hide its lines and it leaves none behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <zelk/warnings.hpp>
#include <zelk_testing/warning_capture.hpp>

namespace {

// One place of origin, reached from several calls.
void warn_from_one_place(const std::string& text) { zelk::warn_deprecated(text); }

TEST(DeprecationWarningTest, ShownOncePerPlaceAndText) {
  zelk::testing::WarningCapture cap;
  // Three calls from the helper's one line with the same text yield one warning; a new text from
  // that same line yields a second.
  for (int i = 0; i < 3; ++i) warn_from_one_place("old flag");
  warn_from_one_place("other text");
  // __LINE__ + 1 names the next line, a new place of origin, so the same text shows again there.
  const unsigned line = __LINE__ + 1;
  zelk::warn_deprecated("old flag");

  auto warnings = cap.warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message, "old flag");
  EXPECT_EQ(warnings[1].message, "other text");
  // Both warnings come from inside the helper, so they share its file and line.
  EXPECT_EQ(warnings[0].file, warnings[1].file);
  EXPECT_EQ(warnings[0].line, warnings[1].line);
  EXPECT_EQ(warnings[2], (zelk::Warning{"DeprecationWarning", "old flag", __FILE__, line}));

  // After the reset, the earlier place-and-text pair shows again, which makes a fourth warning.
  zelk::reset_warning_registry();
  warn_from_one_place("old flag");
  EXPECT_EQ(cap.warnings().size(), 4u);
}

TEST(DeprecationWarningTest, CallerCanNameThePlaceOfOrigin) {
  zelk::testing::WarningCapture cap;
  // The location passed in is recorded, not the lambda's own line.
  auto issue = [](zelk::SourceLocation where) { zelk::warn_deprecated("flag ignored", where); };
  const unsigned line = __LINE__ + 1;
  issue(zelk::SourceLocation::current());
  ASSERT_EQ(cap.warnings().size(), 1u);
  EXPECT_EQ(cap.warnings()[0].line, line);
}

TEST(DeprecationWarningTest, ConcurrentWarningsFromOnePlaceShowOnce) {
  zelk::testing::WarningCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      // 8 threads times 100 calls, 800 in all, must yield exactly one warning.
      for (int i = 0; i < 100; ++i) warn_from_one_place("racy");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cap.warnings().size(), 1u);
}

TEST(DeprecationWarningTest, DefaultHandlerWritesOneStderrLine) {
  zelk::reset_warning_registry();
  ::testing::internal::CaptureStderr();
  const unsigned line = __LINE__ + 1;
  zelk::warn_deprecated("use v1.1");
  zelk::warn_deprecated("use v1.1");  // another line: shown too
  std::string err = ::testing::internal::GetCapturedStderr();
  // Each line has the form file:line: DeprecationWarning: text.
  std::string expected = std::string(__FILE__) + ":" + std::to_string(line) +
                         ": DeprecationWarning: use v1.1\n" + __FILE__ + ":" +
                         std::to_string(line + 1) + ": DeprecationWarning: use v1.1\n";
  EXPECT_EQ(err, expected);
  zelk::reset_warning_registry();
}

}  // namespace
