#pragma once
// Named loggers with Python logging's habits: one logger per name, messages formatted with
// "%s"-style arguments (a message without arguments is taken verbatim), the levels DEBUG <
// INFO < WARNING < ERROR, and one process-wide threshold (WARNING unless set). Lines at or
// above the threshold go to stderr as "YYYY-MM-DD HH:MM:SS LEVEL name: message". A log call
// never throws: a message that cannot be formatted is reported on stderr and dropped.
//
//   auto log = zelk_core::LoggerManager().get_logger("zelk_memory.some.module");
//   log->warning("[%s] Failed: %s", "add", error);
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <zelk/py/format.hpp>
#include <zelk/value.hpp>  // a Json argument is only formattable where Value is complete

namespace spdlog {
class logger;
}

namespace zelk_core {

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

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }

  // True when a message at this level would be written or observed; formatting is skipped
  // otherwise.
  bool is_enabled_for(LogLevel level) const noexcept;

  template <class... A>
  void log(LogLevel level, std::string_view fmt, const A&... args) {
    if (is_enabled_for(level)) emit(level, fmt, {zelk::py::format_arg(args)...}, false);
  }
  template <class... A>
  void debug(std::string_view fmt, const A&... args) {
    log(LogLevel::debug, fmt, args...);
  }
  template <class... A>
  void info(std::string_view fmt, const A&... args) {
    log(LogLevel::info, fmt, args...);
  }
  template <class... A>
  void warning(std::string_view fmt, const A&... args) {
    log(LogLevel::warning, fmt, args...);
  }
  template <class... A>
  void error(std::string_view fmt, const A&... args) {
    log(LogLevel::error, fmt, args...);
  }
  // At ERROR; called inside a catch block, the stderr line also shows the error being handled.
  template <class... A>
  void exception(std::string_view fmt, const A&... args) {
    if (is_enabled_for(LogLevel::error))
      emit(LogLevel::error, fmt, {zelk::py::format_arg(args)...}, true);
  }

 private:
  friend class LoggerManager;
  explicit Logger(std::string name);

  void emit(LogLevel level, std::string_view fmt,
            std::initializer_list<zelk::py::FormatArg> args, bool with_exception) noexcept;

  std::string name_;
  std::shared_ptr<spdlog::logger> sink_;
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
