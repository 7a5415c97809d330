#include <zelk_testing/invoker_doubles.hpp>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk::testing {

namespace {

zelk::aio::Task<zelk::Value> later(zelk::Value value) { co_return value; }

}  // namespace

zelk_inference::InvokeResult ScriptedLMInvoker::call_invoke(std::vector<zelk_inference::Message> input,
                                                            zelk::ValueMap options,
                                                            zelk_inference::InputPassing passing) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({input, options, passing});
  }
  if (options_.legacy_positional_only && passing == zelk_inference::InputPassing::BY_NAME) {
    throw zelk::TypeError("invoke() missing 1 required positional argument: 'payload'");
  }
  if (options_.refuse_options && !options.empty()) {
    throw zelk::TypeError("invoke() got an unexpected keyword argument '" + options.begin()->first + "'");
  }
  zelk::Value answer = options_.respond ? options_.respond(input) : options_.answer;
  if (options_.asynchronous) return later(std::move(answer));
  return answer;
}

zelk_inference::ResponseSchema ScriptedLMInvoker::response_schema() const {
  zelk_inference::ResponseSchema schema = BaseLMInvoker::response_schema();
  if (options_.schema_read_back_copy && schema) return std::make_shared<const zelk::Json>(*schema);
  return schema;
}

void ScriptedLMInvoker::set_response_schema(zelk_inference::ResponseSchema schema) {
  {
    std::lock_guard lock(mutex_);
    schemas_set_.push_back(schema);
  }
  BaseLMInvoker::set_response_schema(std::move(schema));
}

std::vector<ScriptedLMInvoker::Call> ScriptedLMInvoker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<zelk_inference::ResponseSchema> ScriptedLMInvoker::schemas_set() const {
  std::lock_guard lock(mutex_);
  return schemas_set_;
}

zelk_inference::InvokeResult ScriptedEMInvoker::call_invoke(zelk::Value content, std::optional<zelk::ValueMap> options) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({content, options});
  }
  zelk::Value answer = options_.respond ? options_.respond(content) : options_.answer;
  if (options_.asynchronous) return later(std::move(answer));
  return answer;
}

std::vector<ScriptedEMInvoker::Call> ScriptedEMInvoker::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace zelk::testing
