/*
 * Runs a job off the loop, on the serial executor if one is given or else through the current
 * environment's scheduler, then resumes the waiting coroutine through RemoteResume.
 */
#include <zelk/aio/to_thread.hpp>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>

namespace zelk::aio::detail {

Task<void> run_on_worker(std::shared_ptr<WorkerJob> job, std::optional<zelk::SerialExecutor> serial) {
  co_await suspend([job, &serial](const SuspensionPtr& waiter) {
    auto work = [job, done = RemoteResume(waiter)]() mutable {
      job->run();
      done();
    };
    if (serial) {
      serial->post(std::move(work));
    } else {
      zelk::current_env()->schedule(std::move(work));
    }
  });
}

}  // namespace zelk::aio::detail
