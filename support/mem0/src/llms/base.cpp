#include <zelk/mem0/llms/base.hpp>

namespace zelk::mem0 {

bool BaseLlmConfig::set_field(std::string_view key, const Value& value) {
  const std::string record = type_name();
  if (key == "model") model = detail::optional_text(record, key, value);
  else if (key == "temperature") temperature = detail::real(record, key, value);
  else if (key == "api_key") api_key = detail::optional_text(record, key, value);
  else if (key == "max_tokens") max_tokens = detail::integer(record, key, value);
  else if (key == "top_p") top_p = detail::real(record, key, value);
  else if (key == "top_k") top_k = detail::integer(record, key, value);
  else if (key == "enable_vision") enable_vision = detail::boolean(record, key, value);
  else if (key == "vision_details") vision_details = detail::optional_text(record, key, value);
  else if (key == "http_client_proxies") http_client_proxies = value;
  else return false;
  return true;
}

LlmConfigClassPtr base_llm_config_class() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& cls = *new LlmConfigClassPtr(std::make_shared<const LlmConfigClass>(LlmConfigClass{
      "BaseLlmConfig", [](const ValueMap& fields) {
        auto config = std::make_shared<BaseLlmConfig>();
        config->assign(fields);
        return config;
      }}));
  return cls;
}

LLMBase::LLMBase(std::shared_ptr<BaseLlmConfig> config) : config_(std::move(config)) {
  if (!config_) config_ = std::make_shared<BaseLlmConfig>();
}

std::optional<Value> LLMBase::runtime_link(std::string_view name) const {
  if (name == "config") return Value(config_);
  return std::nullopt;
}

}  // namespace zelk::mem0
