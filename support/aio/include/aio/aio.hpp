#pragma once
// The whole asynchronous runtime.
#include "aio/clock.hpp"
#include "aio/errors.hpp"
#include "aio/event_loop.hpp"
#include "aio/gather.hpp"
#include "aio/mutex.hpp"
#include "aio/sleep.hpp"
#include "aio/task.hpp"
#include "aio/thread_name.hpp"
#include "aio/to_thread.hpp"
