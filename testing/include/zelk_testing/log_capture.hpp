#pragma once
// Captures the records of every logger at every level while alive, whatever the stderr
// threshold, including records logged on other threads.
//
//   zelk::testing::LogCapture cap;
//   run_something();
//   EXPECT_TRUE(cap.contains("WARNING", "[add] Failed: boom"));
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <zelk_core/detail/logger.hpp>

namespace zelk::testing {

class LogCapture : private zelk_core::LogObserver {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<zelk_core::LogRecord> records() const;
  // True when a record of this level ("DEBUG", "INFO", "WARNING", "ERROR") has exactly this text.
  bool contains(std::string_view level, std::string_view message) const;
  // The texts of all records, or of one level, in logging order.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view level) const;
  void clear();

 private:
  void on_record(const zelk_core::LogRecord& record) override;

  mutable std::mutex mutex_;
  std::vector<zelk_core::LogRecord> records_;
};

}  // namespace zelk::testing
