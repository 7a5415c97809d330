#include <zelk_inference/invoker.hpp>

#include <zelk/errors.hpp>

namespace zelk_inference {

namespace {

// The first value that `slot` holds, looking through lists and maps in order; null when none.
const zelk::Value* first_invoker(const zelk::Value& slot) {
  if (slot.is_list()) {
    for (const zelk::Value& item : slot.as_list()) {
      if (const zelk::Value* found = first_invoker(item)) return found;
    }
    return nullptr;
  }
  if (slot.is_map()) {
    for (const auto& [key, item] : slot.as_map()) {
      if (const zelk::Value* found = first_invoker(item)) return found;
    }
    return nullptr;
  }
  return slot.is_null() ? nullptr : &slot;
}

std::shared_ptr<BaseLMInvoker> as_invoker(const zelk::Value& value) {
  auto invoker = value.object_as<BaseLMInvoker>();
  if (!invoker) throw zelk::TypeError("LM component invoker must be an LM invoker, not " + value.type_name());
  return invoker;
}

zelk::aio::Task<zelk::Value> ask(std::vector<std::shared_ptr<BaseLMInvoker>> invokers, std::vector<Message> messages,
                                 std::optional<zelk::ValueMap> response_format) {
  std::exception_ptr last_error;
  for (const auto& invoker : invokers) {
    LMInvokeOptions options;
    if (response_format && !invoker->response_schema()) {
      options.hyperparameters = zelk::ValueMap{{"response_format", *response_format}};
    }
    try {
      LMOutput output = co_await invoker->invoke(messages, std::move(options));
      co_return zelk::Value(std::make_shared<LMOutput>(std::move(output)));
    } catch (const zelk::Error&) {
      last_error = std::current_exception();
    }
  }
  if (last_error) std::rethrow_exception(last_error);
  throw zelk::ValueError("LM component has no LM invoker");
}

}  // namespace

LMComponent::LMComponent(LMComponentOptions options)
    : lm_invoker_(std::move(options.lm_invoker)),
      fallback_lms_(std::move(options.fallback_lms)),
      prompt_builder_(std::move(options.prompt_builder)) {}

zelk::aio::Task<zelk::Value> LMComponent::_invoke_lm(zelk::ValueMap kwargs) {
  std::optional<zelk::ValueMap> response_format;
  if (const zelk::Value* format = kwargs.find("response_format"); format != nullptr && format->is_map()) {
    response_format = format->as_map();
  }
  kwargs.erase("response_format");
  kwargs.erase("event_emitter");
  std::vector<std::shared_ptr<BaseLMInvoker>> invokers;
  if (const zelk::Value* primary = first_invoker(lm_invoker_)) invokers.push_back(as_invoker(*primary));
  for (const zelk::Value& fallback : fallback_lms_) {
    if (!fallback.is_null()) invokers.push_back(as_invoker(fallback));
  }
  return ask(std::move(invokers), prompt_builder_.format(kwargs), std::move(response_format));
}

zelk::aio::Task<zelk::Value> LMComponent::run(zelk::ValueMap kwargs) { return _invoke_lm(std::move(kwargs)); }

std::optional<zelk::Signature> LMComponent::declared_parameters(std::string_view name) const {
  if (name == "run") return zelk::Signature::parse("**kwargs");
  if (name == "_invoke_lm") return zelk::Signature::parse("*, event_emitter=None, response_format=None, **prompt_kwargs");
  if (name == "get_main") return zelk::Signature{};
  return std::nullopt;
}

}  // namespace zelk_inference
