#pragma once
// Blocking calls that run a coroutine on the calling thread: each thread keeps one private event
// loop for them, so clients that pool connections per loop (the HTTP client) reuse them from one
// call to the next instead of connecting anew.
//
//   zelk::http::Response response = zelk::aio::run_on_thread_loop(client.request(std::move(request)));
//
// The loop is destroyed with its thread. Calling from a thread that runs a loop already (a
// coroutine's thread) raises RuntimeError; loop_runs_on_this_thread() tells beforehand.
#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

// True when current_loop() finds a loop on the calling thread.
bool loop_runs_on_this_thread() noexcept;

// The calling thread's private loop, made on first use.
EventLoop& thread_loop();

template <class T>
T run_on_thread_loop(Task<T> task) {
  return thread_loop().run_until_complete(std::move(task));
}

}  // namespace zelk::aio
