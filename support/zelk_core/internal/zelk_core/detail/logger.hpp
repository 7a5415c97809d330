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

#include <zelk_core/logger.hpp>

#include <zelk/py/format.hpp>
#include <zelk/value.hpp>  // a Json argument is only formattable where Value is complete

namespace spdlog {
class logger;
}

namespace zelk_core {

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

}  // namespace zelk_core
