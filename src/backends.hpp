#pragma once
// The package zelk_memory.backends. Exports, in this order: BaseMemoryBackendAdapter,
// Mem0BackendAdapter, build_configured_memory_client, resolve_config_backend_adapter.
#include "backends/base.hpp"
#include "backends/mem0/adapter.hpp"
#include "backends/resolver.hpp"

namespace zelk_memory::backends {

using mem0::Mem0BackendAdapter;

}  // namespace zelk_memory::backends
