#pragma once
// The one JSON reader behind zelk::parse_json (strict JSON) and zelk::py::loads (Python's
// json.loads): one grammar, one depth limit, one set of error texts (internal).
#include <cstddef>
#include <string_view>

#include <zelk/json.hpp>

namespace zelk::detail {

enum class JsonDialect {
  // RFC 8259: a leading UTF-8 byte order mark is skipped; text must be UTF-8, escaped
  // surrogates must pair, and a number too big for a double is refused; non-negative integers
  // are unsigned numbers.
  STRICT,
  // json.loads of a Python text: NaN, Infinity and -Infinity are numbers; a byte order mark is
  // refused; bytes pass through as they are and an escaped lone surrogate becomes U+FFFD;
  // integers are signed numbers unless only an unsigned one holds them.
  PYTHON,
};

// Exactly one value with white space around it; the last of duplicate keys wins, at the first
// key's place. JsonDecodeError ("Expecting value: line 1 column 1 (char 0)"; positions count
// bytes) for text that is not JSON, JsonNestingError past `max_depth` nested arrays and
// objects. The reader itself never recurses.
Json read_json(std::string_view text, JsonDialect dialect, std::size_t max_depth);

// The same strict reading, except that the elements of the answer's row list (see
// zelk::AnswerRows) that are maps without a member are counted as they are read, never stored.
JsonAnswer read_json_answer(std::string_view text, AnswerRows rows, std::size_t max_depth);

// The same strict reading, stopped with JsonListLimitError at the first entry of the limited
// list past its limit.
Json read_json_limited(std::string_view text, const JsonListLimit& limit, std::size_t max_depth);

}  // namespace zelk::detail
