#pragma once
// The language-model provider contract of the engine: a configuration record and an awaitable
// generate_response, awaited on the caller's event loop.
#include <memory>
#include <optional>
#include <string>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/configs/record.hpp>

namespace zelk::mem0 {

class BaseLlmConfig : public ConfigRecord {
 public:
  std::optional<std::string> model;
  double temperature = 0.1;
  std::optional<std::string> api_key;
  std::int64_t max_tokens = 2000;
  double top_p = 0.1;
  std::int64_t top_k = 1;
  bool enable_vision = false;
  std::optional<std::string> vision_details = "auto";
  Value http_client_proxies;

  std::string type_name() const override { return "BaseLlmConfig"; }

 protected:
  bool set_field(std::string_view key, const Value& value) override;
};

// A configuration class of the LLM registry: builds its record from a section map by field
// name (TypeError for an unknown key).
struct LlmConfigClass {
  std::string name;
  std::function<std::shared_ptr<BaseLlmConfig>(const ValueMap&)> build;
};
using LlmConfigClassPtr = std::shared_ptr<const LlmConfigClass>;

// The configuration class of BaseLlmConfig itself.
LlmConfigClassPtr base_llm_config_class();

class LLMBase : public RuntimeObject, public RuntimeLinks, public aio::CleanupHooks {
 public:
  explicit LLMBase(std::shared_ptr<BaseLlmConfig> config);

  const std::shared_ptr<BaseLlmConfig>& config() const noexcept { return config_; }

  // One completion for `messages` (a list of {"role", "content", "metadata"?} maps).
  // `response_format` {"type": "json_object"} marks the engine's JSON calls.
  virtual aio::Task<std::string> generate_response(Json messages, std::optional<Json> response_format = {},
                                                   std::optional<Json> tools = {},
                                                   std::string tool_choice = "auto") = 0;

  std::string type_name() const override { return "LLMBase"; }
  // "config" links the configuration record.
  std::optional<Value> runtime_link(std::string_view name) const override;
  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override {
    return std::nullopt;
  }

 protected:
  // Checks the configuration; called by derived constructors that need it.
  virtual void _validate_config() {}

 private:
  std::shared_ptr<BaseLlmConfig> config_;
};

}  // namespace zelk::mem0
