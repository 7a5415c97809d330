// The invokers' shared behaviour: the response-schema slot and the dynamic call.
#include <zelk_inference/invoker.hpp>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/str.hpp>

namespace zelk_inference {

namespace {

[[noreturn]] void unexpected_keyword(std::string_view name) {
  throw zelk::TypeError("invoke() got an unexpected keyword argument " + zelk::py::repr(std::string(name)));
}

// A named option that must hold a map or none.
std::optional<zelk::ValueMap> optional_map(const zelk::Value& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_map()) {
    throw zelk::TypeError("invoke() argument " + zelk::py::repr(std::string(name)) + " must be a dict or None, not " +
                          value.type_name());
  }
  return value.as_map();
}

zelk::aio::Task<zelk::Value> invoke_lm(BaseLMInvoker* invoker, std::vector<Message> input, LMInvokeOptions options) {
  LMOutput output = co_await invoker->invoke(std::move(input), std::move(options));
  co_return zelk::Value(std::make_shared<LMOutput>(std::move(output)));
}

zelk::Value vector_value(const Vector& vector) {
  zelk::ValueList items;
  items.reserve(vector.size());
  for (double x : vector) items.emplace_back(x);
  return items;
}

zelk::aio::Task<zelk::Value> invoke_em(BaseEMInvoker* invoker, std::vector<std::string> texts, bool single,
                                       EMInvokeOptions options) {
  std::vector<Vector> vectors = co_await invoker->invoke(std::move(texts), std::move(options));
  if (single) {
    if (vectors.size() != 1) throw zelk::ValueError("EM invoker answered no single vector for one text");
    co_return vector_value(vectors.front());
  }
  zelk::ValueList all;
  all.reserve(vectors.size());
  for (const Vector& v : vectors) all.push_back(vector_value(v));
  co_return zelk::Value(std::move(all));
}

}  // namespace

zelk::aio::Task<LMOutput> BaseLMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  throw zelk::NotImplementedError(type_name() + " does not implement invoke");
  co_return LMOutput{};
}

ResponseSchema BaseLMInvoker::response_schema() const {
  std::lock_guard lock(schema_mutex_);
  return schema_;
}

void BaseLMInvoker::set_response_schema(ResponseSchema schema) {
  std::lock_guard lock(schema_mutex_);
  schema_ = std::move(schema);
}

InvokeResult BaseLMInvoker::call_invoke(std::vector<Message> input, zelk::ValueMap options, InputPassing) {
  LMInvokeOptions typed;
  for (const auto& [name, value] : options) {
    if (name == "input") throw zelk::TypeError("invoke() got multiple values for argument 'input'");
    if (name != "hyperparameters") unexpected_keyword(name);
    typed.hyperparameters = optional_map(value, name);
  }
  return invoke_lm(this, std::move(input), std::move(typed));
}

InvokeResult BaseEMInvoker::call_invoke(zelk::Value content, std::optional<zelk::ValueMap> options) {
  EMInvokeOptions typed;
  if (options) {
    for (const auto& [name, value] : *options) {
      if (name == "hyperparameters") {
        typed.hyperparameters = optional_map(value, name);
      } else if (name == "trace_attributes") {
        typed.trace_attributes = optional_map(value, name);
      } else {
        unexpected_keyword(name);
      }
    }
  }
  if (content.is_string()) return invoke_em(this, {content.as_string()}, true, std::move(typed));
  if (content.is_list()) {
    std::vector<std::string> texts;
    for (const zelk::Value& item : content.as_list()) {
      if (!item.is_string()) throw zelk::TypeError("invoke() texts must be str, not " + item.type_name());
      texts.push_back(item.as_string());
    }
    return invoke_em(this, std::move(texts), false, std::move(typed));
  }
  throw zelk::TypeError("invoke() content must be a str or a list of str, not " + content.type_name());
}

}  // namespace zelk_inference
