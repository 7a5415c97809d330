/*
 * Exercises the logger: printf-style formatting done the Python way, the global level threshold
 * for stderr, reporting of bad formats, exception() output, one shared logger per name across
 * threads, and LogCapture. The fixture saves the global level in SetUp and restores it in
 * TearDown, because set_level changes state shared by every logger and would otherwise leak into
 * later tests. The tests also show that a live capture turns debug on whatever the threshold is,
 * and that destroying the capture turns it off again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_testing/log_capture.hpp>

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using zelk_core::LoggerManager;
using zelk_core::LogLevel;
using zelk_core::LogRecord;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = LoggerManager::level(); }
  void TearDown() override { LoggerManager::set_level(saved_); }

  // Every test logs through this one name, so both the stderr patterns and the captured records
  // can match test.logger.
  std::shared_ptr<zelk_core::Logger> log_ = LoggerManager().get_logger("test.logger");

 private:
  // Only a placeholder; SetUp overwrites it before any test body runs.
  LogLevel saved_ = LogLevel::warning;
};

TEST_F(LoggerTest, FormatsArgumentsThePythonWay) {
  zelk::testing::LogCapture cap;
  // %r renders the string argument with quotes, as 'u1', while %s prints the int 3 bare.
  log_->info("%s items for %r", 3, std::string("u1"));
  log_->info("100% done");  // no arguments: taken verbatim
  // An error object under %s contributes only its message text.
  log_->warning("[%s] Failed: %s", "add", zelk::ValueError("bad input"));
  // An empty optional prints as None, and the double prints as 0.5.
  log_->debug("score=%s next=%s", std::optional<double>(), 0.5);
  // A JSON object prints in dict style, with single-quoted keys and None for null.
  log_->error("payload %s", zelk::Json{{"a", 1}, {"b", nullptr}});
  EXPECT_THAT(cap.records(),
              ::testing::ElementsAre(LogRecord{"test.logger", "INFO", "3 items for 'u1'"},
                                     LogRecord{"test.logger", "INFO", "100% done"},
                                     LogRecord{"test.logger", "WARNING", "[add] Failed: bad input"},
                                     LogRecord{"test.logger", "DEBUG", "score=None next=0.5"},
                                     LogRecord{"test.logger", "ERROR", "payload {'a': 1, 'b': None}"}));
  // messages() filters by level name and keeps the order in which the records arrived.
  EXPECT_EQ(cap.messages("INFO"), (std::vector<std::string>{"3 items for 'u1'", "100% done"}));
  EXPECT_TRUE(cap.contains("WARNING", "[add] Failed: bad input"));
  EXPECT_FALSE(cap.contains("ERROR", "[add] Failed: bad input"));
  cap.clear();
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(LoggerTest, ThresholdDecidesWhatReachesStderr) {
  // At threshold info, the debug line is dropped and only the info line reaches stderr.
  LoggerManager::set_level(LogLevel::info);
  ::testing::internal::CaptureStderr();
  log_->debug("hidden %s", 1);
  log_->info("shown %s", 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The full-match regex demands a timestamp of the form YYYY-MM-DD HH:MM:SS, then level, logger
  // name and message, and nothing else, so any leaked debug line fails the test.
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO test\.logger: shown 2\n)")))
      << err;

  LoggerManager::set_level(LogLevel::warning);
  ::testing::internal::CaptureStderr();
  log_->info("quiet");
  log_->error("loud");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\S+ \S+ ERROR test\.logger: loud\n)"))) << err;
}

TEST_F(LoggerTest, DisabledLevelSkipsFormattingUnlessCaptured) {
  // A bad format shows whether formatting ran: it is reported on stderr, never thrown.
  ::testing::internal::CaptureStderr();
  // With no capture alive, debug is off at this level, so the bad %d format is never applied and
  // stderr stays empty.
  EXPECT_FALSE(log_->is_enabled_for(LogLevel::debug));
  log_->debug("%d", "not a number");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  zelk::testing::LogCapture cap;
  // A live capture enables debug, so the same call now formats, fails, and reports the failure on
  // stderr instead of throwing.
  EXPECT_TRUE(log_->is_enabled_for(LogLevel::debug));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log_->debug("%d", "not a number"));
  // Too few arguments for the format is reported the same way.
  EXPECT_NO_THROW(log_->error("%s and %s", 1));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("--- Logging error ---\nTypeError: "));
  EXPECT_THAT(err, HasSubstr("Message: '%s and %s'"));
  // Neither failed message reaches the capture.
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(LoggerTest, ExceptionAddsTheHandledErrorOnStderrOnly) {
  zelk::testing::LogCapture cap;
  ::testing::internal::CaptureStderr();
  try {
    throw zelk::RuntimeError("engine down");
  } catch (const zelk::RuntimeError&) {
    // Inside a catch block, exception() writes the handled error's type and text on a line after
    // the message.
    log_->exception("Failed to run %s", "job");
  }
  // With no active exception, only the message line is written, which the $ anchor below checks.
  log_->exception("outside a handler");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ContainsRegex("ERROR test\\.logger: Failed to run job\nRuntimeError: engine down\n"));
  EXPECT_THAT(err, ContainsRegex("ERROR test\\.logger: outside a handler\n$"));
  // The capture holds the bare messages, without the error text.
  EXPECT_EQ(cap.messages("ERROR"),
            (std::vector<std::string>{"Failed to run job", "outside a handler"}));
}

TEST_F(LoggerTest, OneLoggerPerNameAcrossThreads) {
  std::vector<std::shared_ptr<zelk_core::Logger>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread asks a fresh LoggerManager for the same name; every result must be the same
    // pointer, so concurrent first lookups still yield one instance.
    threads.emplace_back([&seen, i] { seen[i] = LoggerManager().get_logger("test.shared"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& logger : seen) EXPECT_EQ(logger, seen.front());
  EXPECT_EQ(seen.front()->name(), "test.shared");
  // A different name must yield a different logger.
  EXPECT_NE(LoggerManager().get_logger("test.other"), seen.front());
}

TEST_F(LoggerTest, CaptureCollectsEveryThreadAndStopsWhenDestroyed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  auto capture = std::make_unique<zelk::testing::LogCapture>();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        auto log = LoggerManager().get_logger("test.thread" + std::to_string(t));
        for (int i = 0; i < kPerThread; ++i) log->debug("t%s m%s", t, i);
      });
    }
    for (auto& t : threads) t.join();
  }
  std::vector<LogRecord> records = capture->records();
  // 8 threads times 200 messages gives 1600 records, and none may be lost.
  ASSERT_EQ(records.size(), std::size_t{kThreads * kPerThread});
  std::set<std::string> distinct;
  // Each logger|message text is unique by construction, so a set the same size as the record list
  // shows that no record was duplicated.
  for (const auto& r : records) distinct.insert(r.logger + "|" + r.message);
  EXPECT_EQ(distinct.size(), records.size());

  // Destroying the capture must turn debug back off, so its effect lasts only as long as the
  // capture exists.
  capture.reset();
  EXPECT_FALSE(log_->is_enabled_for(LogLevel::debug));
}

}  // namespace
