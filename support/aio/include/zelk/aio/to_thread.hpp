#pragma once
// Blocking work off the loop: to_thread(fn) runs fn on one process-wide worker pool and resumes
// the awaiting coroutine on its own loop. Cancelling the awaiting coroutine stops the wait at once
// (CancelledError); fn itself runs on to its end and its result is dropped.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <zelk/aio/task.hpp>

namespace zelk::aio {

namespace detail {

class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual void run() noexcept = 0;
};

Task<void> run_on_worker(std::shared_ptr<WorkerJob> job);

template <class F>
class FunctionJob final : public WorkerJob {
 public:
  using Result = std::invoke_result_t<F&>;
  explicit FunctionJob(F fn) : fn_(std::move(fn)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn_();
      } else {
        value.emplace(fn_());
      }
    } catch (...) {
      error = std::current_exception();  // handed to the awaiting coroutine as it is
    }
  }
  struct Empty {};
  std::conditional_t<std::is_void_v<Result>, Empty, std::optional<Result>> value;
  std::exception_ptr error;

 private:
  F fn_;
};

}  // namespace detail

// Number of threads of the worker pool (Python's default: CPUs + 4, at most 32).
std::size_t worker_pool_size();

template <class F>
Task<std::invoke_result_t<F&>> to_thread(F fn) {
  auto job = std::make_shared<detail::FunctionJob<F>>(std::move(fn));
  co_await detail::run_on_worker(job);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*job->value);
}

}  // namespace zelk::aio
