#include <zelk_testing/log_capture.hpp>

#include <algorithm>

namespace zelk::testing {

LogCapture::LogCapture() { zelk_core::LoggerManager::add_observer(this); }

LogCapture::~LogCapture() { zelk_core::LoggerManager::remove_observer(this); }

void LogCapture::on_record(const zelk_core::LogRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<zelk_core::LogRecord> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool LogCapture::contains(std::string_view level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const zelk_core::LogRecord& r) {
    return r.level == level && r.message == message;
  });
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace zelk::testing
