#pragma once
// Resident memory of the benchmark process, read from /proc/self/status (in kB), and a reset of
// its peak to the memory in use now, so that a benchmark measures how far one run raises it.
#include <malloc.h>

#include <fstream>
#include <string>

namespace zelk::bench {

// "VmRSS" (resident now) or "VmHWM" (peak since the last reset).
inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Hands freed memory back first, so that the current resident memory is what is in use.
inline void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace zelk::bench
