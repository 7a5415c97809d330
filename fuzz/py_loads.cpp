// json.loads as the model-output and stored-metadata readers use it, and the strict reader that
// shares its core. What json.loads reads must write back and read again to the same text; what
// strict JSON reads, json.loads must read to the same value.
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
    value = zelk::Json::value_t::discarded;
  }
  try {
    zelk::Json strict = zelk::parse_json(text);
    // Only the byte order mark is strict JSON's alone (and skipped there).
    if (!text.starts_with("\xEF\xBB\xBF") && (value.is_discarded() || strict.dump() != value.dump())) {
      __builtin_trap();
    }
  } catch (const zelk::JsonDecodeError&) {
  }
  if (value.is_discarded()) return 0;
  std::string written;
  try {
    written = zelk::py::dumps(value);
  } catch (const zelk::UnicodeError&) {
    return 0;  // raw bytes that are not UTF-8 inside a string
  }
  if (zelk::py::dumps(zelk::py::loads(written)) != written) __builtin_trap();
  return 0;
}
