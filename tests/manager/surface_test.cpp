// The top-level header gives an application the library's public names, as the very types
// and functions of their modules.
#include <gtest/gtest.h>

#include <type_traits>

#include <zelk_memory/zelk_memory.hpp>

namespace {

// Each alias must be the very type of its module and not a wrapper or subclass. A mismatch stops
// the build rather than a test.
static_assert(std::is_same_v<zelk_memory::MemoryManager, zelk_memory::memory_manager::MemoryManager>);
static_assert(std::is_same_v<zelk_memory::MemoryManagerConfig, zelk_memory::builder::memory_manager::MemoryManagerConfig>);
static_assert(std::is_same_v<zelk_memory::Neo4jGraphStoreConfig, zelk_memory::builder::memory_manager::Neo4jGraphStoreConfig>);
static_assert(std::is_same_v<zelk_memory::BaseMemoryClient, zelk_memory::clients::BaseMemoryClient>);
static_assert(std::is_same_v<zelk_memory::Mem0Client, zelk_memory::clients::mem0::http::Mem0Client>);
static_assert(std::is_same_v<zelk_memory::MemoryProviderType, zelk_memory::enums::MemoryProviderType>);
// Mem0Client derives from BaseMemoryClient, so the factory can return it through the base pointer
// type.
static_assert(std::is_base_of_v<zelk_memory::BaseMemoryClient, zelk_memory::Mem0Client>);
static_assert(std::is_same_v<zelk_memory::BaseMemoryLMComponent, zelk_memory::llm::BaseMemoryLMComponent>);
static_assert(std::is_same_v<zelk_memory::MemoryLMComponent, zelk_memory::llm::MemoryLMComponent>);
static_assert(std::is_same_v<zelk_memory::MemoryLLMRequest, zelk_memory::llm::MemoryLLMRequest>);
static_assert(std::is_same_v<zelk_memory::MemoryLLMResponse, zelk_memory::llm::MemoryLLMResponse>);
// The base LM component stays abstract, so applications must derive from it.
static_assert(std::is_abstract_v<zelk_memory::BaseMemoryLMComponent>);

TEST(PublicSurface, BuildMemoryClientIsTheFactoryItself) {
  using ByName = std::shared_ptr<zelk_memory::BaseMemoryClient> (*)(
      std::string_view, zelk_memory::clients::mem0::http::Mem0ClientOptions);
  // Casting both names to one signature selects that overload. Equal addresses show that the
  // top-level name is the builder's function itself, not a forwarding copy.
  EXPECT_EQ(static_cast<ByName>(&zelk_memory::build_memory_client),
            static_cast<ByName>(&zelk_memory::builder::build_memory_client));
}

}  // namespace
