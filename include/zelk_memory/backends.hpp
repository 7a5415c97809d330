#pragma once
// The package zelk_memory.backends. Exports, in this order: BaseMemoryBackendAdapter,
// Mem0BackendAdapter, build_configured_memory_client, resolve_config_backend_adapter.
#include <zelk_memory/backends/base.hpp>
#include <zelk_memory/backends/mem0/adapter.hpp>
#include <zelk_memory/backends/resolver.hpp>

namespace zelk_memory::backends {

using mem0::Mem0BackendAdapter;

}  // namespace zelk_memory::backends
