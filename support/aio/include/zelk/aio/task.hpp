#pragma once
// The asynchronous operation type of the whole library: a lazily started coroutine that runs on
// the executor of whoever awaits it (an EventLoop's io_context).
#include <boost/asio/awaitable.hpp>

namespace zelk::aio {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace zelk::aio
