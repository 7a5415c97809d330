// "%"-formatting: the format text comes from the input, the arguments from a fixed mix of
// kinds, so widths, precisions, "*" and every conversion meet ints, floats and texts.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/py/format.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  // A width or precision of millions would only measure the allocator; numbers too big for
  // an int (the refused ones) stay in.
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] < '0' || format[i] > '9') {
      ++i;
      continue;
    }
    while (i < format.size() && format[i] == '0') ++i;
    std::size_t first = i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    std::size_t significant = i - first;
    if (significant > 5 && significant <= 10) return -1;
  }
  try {
    zelk::py::percent_format(format, 7, -2.5, "t\xc3\xa9xt", std::numeric_limits<double>::quiet_NaN(),
                             std::int64_t{1} << 40, 3, std::numeric_limits<double>::infinity(), 'c');
  } catch (const zelk::Error&) {
  }
  return 0;
}
