#include <zelk_testing/warning_capture.hpp>

namespace zelk::testing {

WarningCapture::WarningCapture() {
  zelk::reset_warning_registry();
  previous_ = zelk::set_warning_handler([this](const zelk::Warning& w) {
    std::lock_guard lock(mutex_);
    warnings_.push_back(w);
  });
}

WarningCapture::~WarningCapture() {
  zelk::set_warning_handler(std::move(previous_));
  zelk::reset_warning_registry();
}

std::vector<zelk::Warning> WarningCapture::warnings() const {
  std::lock_guard lock(mutex_);
  return warnings_;
}

}  // namespace zelk::testing
