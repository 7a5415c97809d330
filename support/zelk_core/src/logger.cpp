#include <zelk_core/detail/logger.hpp>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include <zelk/py/str.hpp>
#include <zelk/errors.hpp>

namespace zelk_core {
namespace {

constinit std::atomic<int> g_threshold{static_cast<int>(LogLevel::warning)};
constinit std::atomic<int> g_observer_count{0};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return spdlog::level::debug;
    case LogLevel::info:
      return spdlog::level::info;
    case LogLevel::warning:
      return spdlog::level::warn;
    case LogLevel::error:
      break;
  }
  return spdlog::level::err;
}

// Writes the level the way Python's logging names it.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level: trace, debug, info, warn, err, critical, off.
    static constexpr std::string_view kNames[] = {"DEBUG", "DEBUG",    "INFO",  "WARNING",
                                                  "ERROR", "CRITICAL", "NOTSET"};
    std::string_view name = kNames[static_cast<std::size_t>(msg.level) % std::size(kNames)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Never destroyed: detached threads and exit handlers may still log while the process ends.
struct Registry {
  std::mutex loggers_mutex;
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink;

  std::mutex observers_mutex;
  std::vector<LogObserver*> observers;
};

Registry& registry() {
  static Registry* r = [] {
    auto* created = new Registry;
    created->stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S %* %n: %v");
    created->stderr_sink->set_formatter(std::move(formatter));
    return created;
  }();
  return *r;
}

std::string describe_current_exception() {
  std::exception_ptr current = std::current_exception();
  if (!current) return {};
  try {
    std::rethrow_exception(current);
  } catch (const zelk::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("Exception: ") + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_logging_error(const std::string& logger, std::string_view fmt, std::string_view kind,
                          const char* what) noexcept {
  std::fprintf(stderr, "--- Logging error ---\n%.*s: %s\nLogger: %s\nMessage: %s\n",
               static_cast<int>(kind.size()), kind.data(), what, logger.c_str(),
               zelk::py::repr_text(fmt).c_str());
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      break;
  }
  return "ERROR";
}

std::ostream& operator<<(std::ostream& out, const LogRecord& record) {
  return out << record.level << ' ' << record.logger << ": " << record.message;
}

Logger::Logger(std::string name) : name_(std::move(name)) {
  sink_ = std::make_shared<spdlog::logger>(name_, registry().stderr_sink);
  sink_->set_level(spdlog::level::trace);  // the threshold is applied before this point
}

bool Logger::is_enabled_for(LogLevel level) const noexcept {
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed) ||
         g_observer_count.load(std::memory_order_acquire) > 0;
}

void Logger::emit(LogLevel level, std::string_view fmt,
                  std::initializer_list<zelk::py::FormatArg> args, bool with_exception) noexcept {
  std::string message;
  try {
    // Like Python's logging: without arguments the text is not %-formatted ("100%" stays).
    message = args.size() == 0 ? std::string(fmt) : zelk::py::percent_format_args(fmt, args);
  } catch (const zelk::Error& e) {
    report_logging_error(name_, fmt, e.kind(), e.what());
    return;
  } catch (const std::exception& e) {
    report_logging_error(name_, fmt, "Exception", e.what());
    return;
  }
  try {
    if (g_observer_count.load(std::memory_order_acquire) > 0) {
      const LogRecord record{name_, std::string(to_string(level)), message};
      Registry& r = registry();
      std::lock_guard lock(r.observers_mutex);
      for (LogObserver* observer : r.observers) observer->on_record(record);
    }
    if (static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed)) {
      if (with_exception) {
        std::string trace = describe_current_exception();
        if (!trace.empty()) message += "\n" + trace;
      }
      sink_->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    }
  } catch (const std::exception& e) {
    report_logging_error(name_, fmt, "Exception", e.what());
  }
}

std::shared_ptr<Logger> LoggerManager::get_logger(std::string_view name) const {
  Registry& r = registry();
  std::lock_guard lock(r.loggers_mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers
             .emplace(std::string(name), std::shared_ptr<Logger>(new Logger(std::string(name))))
             .first;
  }
  return it->second;
}

void LoggerManager::set_level(LogLevel level) noexcept {
  g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel LoggerManager::level() noexcept {
  return static_cast<LogLevel>(g_threshold.load(std::memory_order_relaxed));
}

void LoggerManager::add_observer(LogObserver* observer) {
  Registry& r = registry();
  std::lock_guard lock(r.observers_mutex);
  r.observers.push_back(observer);
  g_observer_count.fetch_add(1, std::memory_order_release);
}

void LoggerManager::remove_observer(LogObserver* observer) {
  Registry& r = registry();
  std::lock_guard lock(r.observers_mutex);
  auto it = std::find(r.observers.begin(), r.observers.end(), observer);
  if (it == r.observers.end()) return;
  r.observers.erase(it);
  g_observer_count.fetch_sub(1, std::memory_order_release);
}

}  // namespace zelk_core
