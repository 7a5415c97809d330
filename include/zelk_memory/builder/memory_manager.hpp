#pragma once
// The memory configuration package: MemoryManagerConfig, MemoryManagerConfigBuilder and
// Neo4jGraphStoreConfig.
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/builder/memory_manager/knowledge_graph.hpp>
