#include "plugin.hpp"

#include <aio/task.hpp>
#include <zelk_core/logger.hpp>
#include <zelk_memory/zelk_memory.hpp>

extern "C" int consumer_plugin_check() {
  aio::Task<int> own{0};
  // Level names that DEBUG and ERROR macros cannot break.
  auto log = zelk_core::LoggerManager().get_logger("consumer.plugin");
  if (log->is_enabled_for(zelk_core::LogLevel::debug) || !log->is_enabled_for(zelk_core::LogLevel::error))
    return 1;
  // Building a client contacts nothing.
  auto client = zelk_memory::build_memory_client(
      "mem0", {.api_key = "consumer-key", .host = "http://127.0.0.1:9"});
  return client ? own.value : 1;
}
