#pragma once
// Collects the warnings shown while alive instead of writing them to stderr. It forgets the
// warnings shown before it, so a once-per-place warning shows again in each test.
#include <mutex>
#include <vector>

#include <zelk/warnings.hpp>

namespace zelk::testing {

class WarningCapture {
 public:
  WarningCapture();
  ~WarningCapture();
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  std::vector<zelk::Warning> warnings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<zelk::Warning> warnings_;
  zelk::WarningHandler previous_;
};

}  // namespace zelk::testing
