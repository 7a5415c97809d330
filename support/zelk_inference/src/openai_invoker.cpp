#include <zelk_inference/openai_invoker.hpp>

namespace zelk_inference {

OpenAILMInvoker::OpenAILMInvoker(OpenAIInvokerOptions options)
    : OpenAIInvokerSettings(std::move(options)) {}
std::string OpenAILMInvoker::type_name() const { return "OpenAILMInvoker"; }

std::string OpenAIEMInvoker::type_name() const { return "OpenAIEMInvoker"; }

}  // namespace zelk_inference
