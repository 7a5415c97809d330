#pragma once
// Shared helpers of the inference tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/outcome.hpp>

namespace inference_test {

// Runs the task made by `body` on a fresh loop and answers its value.
template <class F>
auto run(F body) {
  zelk::aio::EventLoop loop;
  return loop.run_until_complete(body());
}

using zelk::testing::outcome;

}  // namespace inference_test
