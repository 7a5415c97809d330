#pragma once
// Running LM components for the in-process engine's language model, and the checks that
// decide which objects may serve as one.
#include <memory>

#include <zelk/value.hpp>

namespace zelk_memory::clients::mem0::sdk {

// Accepts an object that offers `run` and is an LM component (memory LM components
// included) or offers `get_main`. Otherwise ValueError: "lm_component must be provided"
// (null), "lm_component must expose a callable 'run' method", or "lm_component must be an
// LMComponent instance or expose a compatible component contract".
void validate_lm_component(const std::shared_ptr<zelk::RuntimeObject>& lm_component);

}  // namespace zelk_memory::clients::mem0::sdk
