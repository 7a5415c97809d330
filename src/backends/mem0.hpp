#pragma once
// The package zelk_memory.backends.mem0: exactly Mem0BackendAdapter.
#include "backends/mem0/adapter.hpp"
