#pragma once
// The library's public surface: an application includes this header and uses these names.
//
//   #include <zelk_memory/zelk_memory.hpp>
//   zelk_memory::MemoryManager memory({.config = zelk_memory::MemoryManagerConfig::builder().build()});
//
// The chat-history manager is public in its own package.

#include <zelk_memory/config.hpp>
#include <zelk_memory/llm.hpp>
#include <zelk_memory/memory_client.hpp>
#include <zelk_memory/memory_manager.hpp>

namespace zelk_memory {

using memory_manager::MemoryManager;
using builder::memory_manager::MemoryManagerConfig;
using builder::memory_manager::Neo4jGraphStoreConfig;
using clients::BaseMemoryClient;
using clients::mem0::http::Mem0Client;
using enums::MemoryProviderType;
using llm::BaseMemoryLMComponent;
using llm::MemoryLMComponent;
using llm::MemoryLLMRequest;
using llm::MemoryLLMResponse;
using builder::build_memory_client;

}  // namespace zelk_memory
