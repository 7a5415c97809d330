#pragma once
// Contracts of the model invokers: an LM invoker answers chat requests of a language model,
// an EM invoker embeds texts. Configurations hold them by shared reference as runtime objects.
// The LM invoker's operations join with the code that calls them.
#include <string>
#include <vector>

#include <zelk/aio/task.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/embedding.hpp>

namespace zelk_inference {

class BaseLMInvoker : public zelk::RuntimeObject {};

class BaseEMInvoker : public zelk::RuntimeObject {
 public:
  // One vector per text, in the order of the texts; an empty list answers an empty list.
  // An invoker that cannot embed keeps this body, which throws zelk::NotImplementedError.
  virtual zelk::aio::Task<std::vector<Vector>> invoke(std::vector<std::string> contents,
                                                      EMInvokeOptions options = {});
};

}  // namespace zelk_inference
