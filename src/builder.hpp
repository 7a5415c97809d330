#pragma once
// The package zelk_memory.builder. Exports, in this order: build_from_env,
// build_memory_client, MemoryManagerConfig, MemoryManagerConfigBuilder, Neo4jGraphStoreConfig.
#include <zelk_memory/memory_client.hpp>
#include "builder/memory_manager.hpp"

namespace zelk_memory::builder {

using memory_manager::MemoryManagerConfig;
using memory_manager::MemoryManagerConfigBuilder;
using memory_manager::Neo4jGraphStoreConfig;

}  // namespace zelk_memory::builder
