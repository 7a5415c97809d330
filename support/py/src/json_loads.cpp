// json.loads on the shared reader, with Python's literals and its RecursionError.
#include <algorithm>

#include <zelk/detail/json_reader.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>

namespace zelk::py {

Json loads(std::string_view text, const LoadsOptions& options) {
  try {
    return zelk::detail::read_json(text, zelk::detail::JsonDialect::PYTHON,
                                   static_cast<std::size_t>(std::max(0, options.max_depth)));
  } catch (const JsonNestingError& error) {
    throw RecursionError(error.what());
  }
}

}  // namespace zelk::py
