#pragma once
// Component contracts, as far as configuration checks tell components apart. A component is
// run through `run` with named arguments; some also name their main entry operation
// (`get_main`). The operations themselves join with the runner that calls them; until then
// these types only declare what a component offers.
#include <string>

#include <zelk/value.hpp>

namespace zelk_inference {

// A runtime object that offers `run`.
class RunnableComponent : public zelk::RuntimeObject {};

// Mixin of a component that offers `get_main`.
class MainEntryComponent {
 public:
  virtual ~MainEntryComponent() = default;
};

// The inference library's language-model component.
class LMComponent : public RunnableComponent {
 public:
  std::string type_name() const override { return "LMComponent"; }
};

}  // namespace zelk_inference
