#pragma once
// What an EM invoker takes and answers: texts in, one vector of reals per text out.
#include <optional>
#include <string_view>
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

// Shapes an EM invoker's answer may take besides plain lists, read through these members:
// an array-like value gives its elements through `tolist()`;
class ArrayLike {
 public:
  virtual ~ArrayLike() = default;
  virtual zelk::Value tolist() const = 0;
};

// a wrapper carries the vector in a named field ("embedding", "vector", …); nullopt when it
// has no field of that name;
class EmbeddingFields {
 public:
  virtual ~EmbeddingFields() = default;
  virtual std::optional<zelk::Value> field(std::string_view name) const = 0;
};

// and a scalar that converts itself to a real.
class ConvertsToFloat {
 public:
  virtual ~ConvertsToFloat() = default;
  virtual double to_float() const = 0;
};

}  // namespace zelk_inference
