#include "plugin.hpp"

#include <aio/task.hpp>
#include <zelk_memory/zelk_memory.hpp>

extern "C" int consumer_plugin_check() {
  aio::Task<int> own{0};
  // The closed vocabularies read the same through the DEBUG and ERROR macros.
  if (zelk_memory::enums::to_string(zelk_memory::MemoryProviderType::MEM0) != "mem0") return 1;
  // Building a client contacts nothing.
  auto client = zelk_memory::build_memory_client(
      "mem0", {.api_key = "consumer-key", .host = "http://127.0.0.1:9"});
  return client ? own.value : 1;
}
