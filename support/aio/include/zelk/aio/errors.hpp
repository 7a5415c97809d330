#pragma once
// Cancellation and time-out of asynchronous operations.
//
// CancelledError stands outside zelk::Error on purpose: handlers of ordinary errors
// (catch (const zelk::Error&)) must never swallow a cancellation. Asio itself reports a
// cancellation as boost::system::system_error(operation_aborted), and a cancelled coroutine
// receives that error from every later co_await until it resets its cancellation state; the
// runtime's own operations and boundaries (task handles, run_until_complete, gather, wait_for)
// turn it into CancelledError. Code that must tell a cancellation from other std::exception
// uses is_cancellation().
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <string>

#include <zelk/errors.hpp>

namespace zelk::aio {

class CancelledError : public std::exception {
 public:
  CancelledError() = default;
  explicit CancelledError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  std::string_view kind() const noexcept { return "CancelledError"; }

 private:
  std::string message_;
};

// Raised by wait_for when the time runs out (the awaited operation is cancelled first).
class TimeoutError : public zelk::TimeoutError {
 public:
  TimeoutError() : zelk::TimeoutError("") {}
  explicit TimeoutError(std::string message) : zelk::TimeoutError(std::move(message)) {}
};

// True for CancelledError and for Asio's operation_aborted.
bool is_cancellation(const std::exception& error) noexcept;
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Turns Asio's operation_aborted into CancelledError; any other error is returned unchanged.
std::exception_ptr translate_cancellation(std::exception_ptr error);

// Clean-up code of a cancelled coroutine that must still await something clears the
// cancellation first, else that co_await throws at once (co_await is not allowed inside a
// handler, so keep the error and await after it):
//   std::exception_ptr failure;
//   try { co_await work(); } catch (...) { failure = std::current_exception(); }
//   if (failure) {
//     co_await zelk::aio::reset_cancellation_state();
//     co_await release();
//     std::rethrow_exception(failure);
//   }
inline auto reset_cancellation_state() noexcept { return boost::asio::this_coro::reset_cancellation_state(); }

}  // namespace zelk::aio
