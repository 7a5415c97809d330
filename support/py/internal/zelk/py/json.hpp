#pragma once
// Python's json.dumps text forms of a JSON value.
//   dumps(j)                                  {"a": 1, "b": [1.0, "\u00e9"]}
//   dumps(j, {.separators = Separators::compact()})   {"a":1,"b":[1.0,"\u00e9"]}
#include <optional>
#include <string>

#include <zelk/errors.hpp>
#include <zelk/value.hpp>

namespace zelk::py {

// JSON nested deeper than a reader or writer allows (Python's RecursionError).
class RecursionError : public zelk::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  std::string_view kind() const noexcept override { return "RecursionError"; }
};

struct Separators {
  std::string item = ", ";
  std::string key = ": ";
  static Separators compact() { return {",", ":"}; }
};

// Fields follow json.dumps' keyword order and defaults.
struct DumpsOptions {
  bool ensure_ascii = true;   // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool allow_nan = true;      // NaN, Infinity, -Infinity; false → ValueError
  std::optional<int> indent;  // none: one line; n: newline and n spaces per level
  // none: ", " and ": " on one line, "," and ": " with an indent
  std::optional<Separators> separators;
  bool sort_keys = false;
  // none: any depth; n: RecursionError for arrays and objects nested deeper than n.
  std::optional<int> max_depth;
};

// Text that is not valid UTF-8 raises zelk::UnicodeError; with allow_nan false a NaN or
// infinity raises ValueError "Out of range float values are not JSON compliant".
std::string dumps(const Json& value, const DumpsOptions& options = {});

// The nesting limit for JSON that comes from outside (model answers): deeper text is refused
// rather than read or written recursively.
inline constexpr int kUntrustedJsonMaxDepth = static_cast<int>(MAX_JSON_DEPTH);

struct LoadsOptions {
  int max_depth = kUntrustedJsonMaxDepth;
};

// json.loads: exactly one JSON value, white space around it allowed; the literals NaN,
// Infinity and -Infinity; the last of duplicate keys wins (at the first key's place). A text
// that is not JSON raises zelk::JsonDecodeError ("Expecting value: line 1 column 1 (char 0)");
// arrays and objects nested deeper than max_depth raise RecursionError ("maximum JSON nesting
// depth of 512 exceeded"). Escaped lone surrogates become U+FFFD; other bytes are kept as they
// are (strict UTF-8 reading is zelk::parse_json's).
Json loads(std::string_view text, const LoadsOptions& options = {});

}  // namespace zelk::py
