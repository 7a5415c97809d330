#pragma once
// The outcome of a call as tests compare it: "Kind: message" of the library error it raises,
// or "ok".
#include <string>

#include <zelk/errors.hpp>

namespace zelk::testing {

template <class Fn>
std::string outcome(Fn&& fn) {
  try {
    fn();
    return "ok";
  } catch (const zelk::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
}

}  // namespace zelk::testing
