#pragma once
// The library's log, as a host sees it: named loggers write lines at or above one process-wide
// threshold (WARNING unless set) to stderr as "YYYY-MM-DD HH:MM:SS LEVEL name: message"; a host
// moves the threshold and observes every emitted record.
//
//   zelk_core::LoggerManager::set_level(zelk_core::LogLevel::error);
//   zelk_core::LoggerManager::add_observer(&my_observer);   // on_record(LogRecord) per line
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace zelk_core {

class Logger;

// Lower-case enumerators: DEBUG and ERROR are common macro names.
enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view to_string(LogLevel level);

// One emitted message, as observers see it: the text without time stamp or exception trace.
struct LogRecord {
  std::string logger;
  std::string level;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};
std::ostream& operator<<(std::ostream& out, const LogRecord& record);

// Receives every record of every logger at every level while registered (test captures).
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void on_record(const LogRecord& record) = 0;
};

// A handle on the process-wide logger registry; cheap to create.
class LoggerManager {
 public:
  // The one logger of this name, created on first request. Thread-safe.
  std::shared_ptr<Logger> get_logger(std::string_view name) const;

  // The process-wide threshold of what is written to stderr.
  static void set_level(LogLevel level) noexcept;
  static LogLevel level() noexcept;

  // Observers are called synchronously on the logging thread, one record at a time; an
  // observer must not log. After remove_observer returns, the observer is not called again.
  static void add_observer(LogObserver* observer);
  static void remove_observer(LogObserver* observer);
};

}  // namespace zelk_core
