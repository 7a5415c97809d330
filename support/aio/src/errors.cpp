/*
 * Treats two exceptions as cancellation: the runtime's CancelledError, and a Boost system_error
 * whose code is operation_aborted. translate_cancellation maps the second to the first, so callers
 * see one form.
 */
#include <zelk/aio/event_loop.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace zelk::aio {

bool is_cancellation(const std::exception& error) noexcept {
  if (dynamic_cast<const CancelledError*>(&error) != nullptr) return true;
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  // Rethrows only to inspect the stored exception; anything not derived from std::exception is not
  // a cancellation.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

std::exception_ptr translate_cancellation(std::exception_ptr error) {
  if (!error) return error;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return error;
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return std::make_exception_ptr(CancelledError());
  } catch (...) {
  }
  // Other Boost system errors and non-Boost errors fall through and are answered unchanged.
  return error;
}

}  // namespace zelk::aio
