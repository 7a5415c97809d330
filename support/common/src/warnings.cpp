#include <zelk/warnings.hpp>

#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

namespace zelk {
namespace {

void write_to_stderr(const Warning& w) {
  std::fprintf(stderr, "%s:%u: %s: %s\n", w.file.c_str(), w.line, w.category.c_str(),
               w.message.c_str());
}

// Never destroyed: warnings may still be issued while the process exits.
struct Registry {
  // Recursive: a handler may itself warn.
  std::recursive_mutex mutex;
  std::set<std::tuple<std::string, unsigned, std::string>> shown;
  WarningHandler handler;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void warn_deprecated(std::string message, SourceLocation where) {
  Warning w{"DeprecationWarning", std::move(message), where.file_name(), where.line()};
  Registry& r = registry();
  // The handler runs under the lock, so a replaced handler is never called afterwards.
  std::lock_guard lock(r.mutex);
  if (!r.shown.emplace(w.file, w.line, w.message).second) return;
  if (r.handler) {
    r.handler(w);
  } else {
    write_to_stderr(w);
  }
}

WarningHandler set_warning_handler(WarningHandler handler) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::swap(r.handler, handler);
  return handler;
}

void reset_warning_registry() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.shown.clear();
}

}  // namespace zelk
