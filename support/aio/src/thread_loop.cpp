/*
 * Gives each thread a lazily created event loop, replaced whenever the old one is closed.
 */
#include <zelk/aio/thread_loop.hpp>

#include <memory>

namespace zelk::aio {

EventLoop& thread_loop() {
  thread_local std::unique_ptr<EventLoop> loop;
  if (!loop || loop->is_closed()) loop = std::make_unique<EventLoop>();
  return *loop;
}

}  // namespace zelk::aio
