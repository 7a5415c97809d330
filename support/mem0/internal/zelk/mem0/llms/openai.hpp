#pragma once
// The engine's "openai" LLM: chat completions of any OpenAI-compatible endpoint.
//
// Settings: "model" (default "gpt-4o-mini"), "api_key" (else $OPENAI_API_KEY),
// "openai_base_url" (else $OPENAI_BASE_URL, else "https://api.openai.com/v1"), "temperature",
// "max_tokens", "top_p", "timeout" (seconds, default 60). A reasoning model (o1, o3, o4-mini,
// the gpt-5 family) gets "max_tokens" as "max_completion_tokens" and no temperature or top_p,
// which it refuses.
#include <memory>
#include <optional>
#include <string>

#include <zelk/mem0/llms/base.hpp>
#include <zelk/mem0/openai_connection.hpp>
#include <zelk/mem0/utils/factory.hpp>

namespace zelk::mem0 {

class OpenAIConfig : public BaseLlmConfig {
 public:
  std::optional<std::string> openai_base_url;
  double timeout = 60.0;

  std::string type_name() const override { return "OpenAIConfig"; }

 protected:
  bool set_field(std::string_view key, const Value& value) override;
};

class OpenAILLM : public LLMBase {
 public:
  explicit OpenAILLM(std::shared_ptr<BaseLlmConfig> config);

  aio::Task<std::string> generate_response(Json messages, std::optional<Json> response_format = {},
                                           std::optional<Json> tools = {},
                                           std::string tool_choice = "auto") override;
  std::string type_name() const override { return "OpenAILLM"; }

 private:
  std::string model_;
  std::shared_ptr<const OpenAIConnection> connection_;
};

inline constexpr std::string_view OPENAI_LLM_CLASS_PATH = "mem0.llms.openai.OpenAILLM";
LlmConfigClassPtr openai_llm_config_class();

}  // namespace zelk::mem0
