#pragma once
// Blocking work off the loop: to_thread(fn) runs fn on the workers of the installed environment
// (zelk::current_env()) and resumes the awaiting coroutine on its own loop; to_thread(serial, fn)
// runs it in the order of a SerialExecutor, one job at a time. Cancelling the awaiting coroutine stops the wait at once
// (CancelledError); fn itself runs on to its end and its result is dropped.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>

namespace zelk::aio {

namespace detail {

class WorkerJob {
 public:
  virtual ~WorkerJob() = default;
  virtual void run() noexcept = 0;
};

Task<void> run_on_worker(std::shared_ptr<WorkerJob> job, std::optional<zelk::SerialExecutor> serial);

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

namespace detail {
template <class F>
Task<std::invoke_result_t<F&>> run_job(F fn, std::optional<zelk::SerialExecutor> serial) {
  auto job = std::make_shared<FunctionJob<F>>(std::move(fn));
  co_await run_on_worker(job, std::move(serial));
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*job->value);
}
}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> to_thread(F fn) {
  return detail::run_job(std::move(fn), std::nullopt);
}

template <class F>
Task<std::invoke_result_t<F&>> to_thread(zelk::SerialExecutor serial, F fn) {
  return detail::run_job(std::move(fn), std::optional<zelk::SerialExecutor>(std::move(serial)));
}

}  // namespace zelk::aio
