#pragma once
// Shared helpers of the inference tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include <zelk_testing/outcome.hpp>

namespace inference_test {

using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

// The configuration value of a JSON text.
inline Value json(const char* text) { return Value::from_json(zelk::parse_json(text)); }

// Runs the task made by `body` on a fresh loop and answers its value.
template <class F>
auto run(F body) {
  zelk::aio::EventLoop loop;
  return loop.run_until_complete(body());
}

using zelk::testing::outcome;

}  // namespace inference_test
