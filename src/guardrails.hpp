#pragma once
// The package surface of zelk_memory.guardrails.
#include "guardrails/memory_input_guardrail.hpp"

namespace zelk_memory::guardrails {

using memory_input_guardrail::MemoryInputGuardrail;
using memory_input_guardrail::allow_memory_add;
using memory_input_guardrail::allow_memory_update;
using memory_input_guardrail::build_memory_input_guardrail;

}  // namespace zelk_memory::guardrails
