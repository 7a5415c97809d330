#pragma once
// What an EM invoker takes and answers: texts in, one vector of reals per text out.
#include <optional>
#include <vector>

#include <zelk/value.hpp>

namespace zelk_inference {

using Vector = std::vector<double>;

// Per-call arguments of an embedding request. Hyperparameters are model settings sent with
// the request (for example "dimensions"), written over the invoker's defaults key by key;
// trace attributes label the call for tracing and never change the answer.
struct EMInvokeOptions {
  std::optional<zelk::ValueMap> hyperparameters;
  std::optional<zelk::ValueMap> trace_attributes;
};

}  // namespace zelk_inference
