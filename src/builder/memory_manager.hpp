#pragma once
// The memory configuration package: MemoryManagerConfig, MemoryManagerConfigBuilder and
// Neo4jGraphStoreConfig.
#include <zelk_memory/config.hpp>
