// Times read from answers and stored metadata: ISO-8601 texts and strptime patterns.
#include <cstdint>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto parsed = zelk::py::DateTime::fromisoformat(text);
    (void)parsed.isoformat();
  } catch (const zelk::Error&) {
  }
  // The first line is a pattern, the rest the text it reads.
  std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    try {
      (void)zelk::py::DateTime::strptime(text.substr(newline + 1), text.substr(0, newline));
    } catch (const zelk::Error&) {
    }
  }
  return 0;
}
