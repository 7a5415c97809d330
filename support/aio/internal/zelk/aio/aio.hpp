#pragma once
// The whole asynchronous runtime.
#include <zelk/env.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk/aio/mutex.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/aio/to_thread.hpp>
