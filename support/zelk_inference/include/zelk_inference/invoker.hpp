#pragma once
// Contracts of the model invokers: an LM invoker answers chat requests of a language model,
// an EM invoker embeds texts. Configurations hold them by shared reference as runtime objects.
// Their invocation operations join with the code that calls them.
#include "zelk/value.hpp"

namespace zelk_inference {

class BaseLMInvoker : public zelk::RuntimeObject {};

class BaseEMInvoker : public zelk::RuntimeObject {};

}  // namespace zelk_inference
