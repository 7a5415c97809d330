// Links the library into an executable (and, through the plugin, into a shared object), built
// with -DDEBUG -DERROR and with a header of its own at <aio/task.hpp>.
#include <aio/task.hpp>

#include <cstring>
#include <iostream>

#include <zelk/aio/event_loop.hpp>
#include <zelk_memory/version.hpp>
#include <zelk_memory/zelk_memory.hpp>

#include "plugin.hpp"

#if !defined(DEBUG) || !defined(ERROR)
#error "consumers are compiled with -DDEBUG -DERROR"
#endif

namespace {

zelk::aio::Task<int> answer() { co_return 42; }

}  // namespace

int main() {
  aio::Task<const char*> own{"own"};
  if (std::strcmp(zelk_memory::version().data(), ZELK_MEMORY_VERSION_TEXT) != 0) {
    std::cerr << "version mismatch\n";
    return 1;
  }
  zelk::aio::EventLoop loop;
  if (loop.run_until_complete(answer()) != 42) return 1;
  loop.close();
  if (consumer_plugin_check() != 0) {
    std::cerr << "plugin check failed\n";
    return 1;
  }
  std::cout << "zelk_memory " << zelk_memory::version() << ": " << own.value << " consumer ok\n";
  return 0;
}
