// json.loads as the model-output and stored-metadata readers use it. What it reads must write
// back and read again to the same text.
#include <cstdint>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zelk::Json value;
  try {
    value = zelk::py::loads(text);
  } catch (const zelk::Error&) {
    return 0;
  }
  std::string written;
  try {
    written = zelk::py::dumps(value);
  } catch (const zelk::UnicodeError&) {
    return 0;  // raw bytes that are not UTF-8 inside a string
  }
  if (zelk::py::dumps(zelk::py::loads(written)) != written) __builtin_trap();
  return 0;
}
