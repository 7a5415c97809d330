#pragma once
// Error kinds of Python's number and date arithmetic that the common hierarchy lacks.
#include <zelk/errors.hpp>

namespace zelk::py {

// Arithmetic left the representable range (a date beyond year 1..9999 after a shift).
// Deliberately not a ValueError: handlers of bad input must not swallow it.
class OverflowError : public zelk::Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "OverflowError"; }
};

}  // namespace zelk::py
