#include <zelk/aio/to_thread.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

#include <zelk/aio/event_loop.hpp>

namespace zelk::aio {

namespace asio = boost::asio;

std::size_t worker_pool_size() {
  static const std::size_t size = std::min<std::size_t>(32, std::max(1u, std::thread::hardware_concurrency()) + 4);
  return size;
}

namespace detail {

namespace {

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(worker_pool_size());
  return pool;
}

}  // namespace

Task<void> run_on_worker(std::shared_ptr<WorkerJob> job) {
  co_await suspend([job](const SuspensionPtr& waiter) {
    asio::post(worker_pool(), [job, done = RemoteResume(waiter)]() mutable {
      job->run();
      done();
    });
  });
}

}  // namespace detail

}  // namespace zelk::aio
