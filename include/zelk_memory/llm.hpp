#pragma once
// The package surface of zelk_memory.llm: BaseMemoryLMComponent, MemoryLMComponent,
// MemoryLLMRequest and MemoryLLMResponse (namespace zelk_memory::llm).
#include <zelk_memory/llm/memory_component.hpp>
