#pragma once
// Small fixtures shared by the client-construction tests.
#include <memory>
#include <string>
#include <utility>

#include <zelk/errors.hpp>
#include <zelk/value.hpp>

namespace construction_test {

struct FakeInvoker : zelk::RuntimeObject {
  std::string type_name() const override { return "FakeInvoker"; }
};

// "ok", or "Kind: message" of the library error that `fn` raises.
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const zelk::Error& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
  return "ok";
}

inline zelk::ValueMap section(std::string provider, zelk::ValueMap config = {}) {
  return zelk::ValueMap{{"provider", std::move(provider)}, {"config", std::move(config)}};
}

// The three required public sections.
inline zelk::ValueMap public_payload() {
  return zelk::ValueMap{{"memory_store", section("elasticsearch", {{"host", "es.local"}})},
                        {"embedding", section("openai", {{"model", "e"}})},
                        {"llm", section("openai", {{"model", "m"}})}};
}

}  // namespace construction_test
