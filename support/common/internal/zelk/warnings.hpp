#pragma once
// Deprecation warnings, shown once per place of origin (file, line) and text, for the whole
// process. The default handler writes "<file>:<line>: DeprecationWarning: <message>" to stderr;
// tests install their own handler.
#include <functional>
#include <string>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace zelk {

// The caller's place in the code, taken as a defaulted argument. clang 14 with libstdc++ 12
// has no std::source_location, so the compiler builtins stand in for it there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    where.function_ = function;
    return where;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};
#endif

struct Warning {
  std::string category;  // "DeprecationWarning"
  std::string message;
  std::string file;
  unsigned line = 0;

  friend bool operator==(const Warning&, const Warning&) = default;
};

using WarningHandler = std::function<void(const Warning&)>;

// Shows the warning unless the same text was already shown from the same place.
void warn_deprecated(std::string message, SourceLocation where = SourceLocation::current());

// Replaces the handler that shows warnings and answers the previous one; an empty handler
// restores the stderr default. Handlers run one at a time on the warning's thread; once this
// returns, the previous handler is not called again.
WarningHandler set_warning_handler(WarningHandler handler);

// Forgets which warnings were shown, so each shows again (for tests).
void reset_warning_registry();

}  // namespace zelk
