#pragma once
// Invokers of OpenAI-compatible model servers. Constructing one checks nothing and opens no
// connection; it records the arguments it was given, an absent field meaning "not given".
//
//   auto lm = std::make_shared<zelk_inference::OpenAILMInvoker>(
//       zelk_inference::OpenAIInvokerOptions{.model_name = "gpt-5-nano", .api_key = key});
#include <memory>
#include <optional>
#include <string>

#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_inference {

namespace detail {
struct OpenAITransport;
}

struct OpenAIInvokerOptions {
  std::string model_name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;  // an OpenAI-compatible server instead of OpenAI's own
  std::optional<zelk::ValueMap> default_hyperparameters;  // sent with every request
};

// The recorded constructor arguments and the HTTP clients (kept between calls, by base URL),
// shared by both invoker kinds. The base URL is the option, else OPENAI_BASE_URL, else
// OpenAI's own; the key is the option, else OPENAI_API_KEY, sent as a bearer token (none is
// sent without a key). Both are read at each call.
class OpenAIInvokerSettings {
 public:
  explicit OpenAIInvokerSettings(OpenAIInvokerOptions options);

  const std::string& model_name() const noexcept { return options_.model_name; }
  const std::optional<std::string>& api_key() const noexcept { return options_.api_key; }
  const std::optional<std::string>& base_url() const noexcept { return options_.base_url; }
  const std::optional<zelk::ValueMap>& default_hyperparameters() const noexcept {
    return options_.default_hyperparameters;
  }
  const OpenAIInvokerOptions& options() const noexcept { return options_; }

 protected:
  const std::shared_ptr<detail::OpenAITransport>& transport() const noexcept { return transport_; }

 private:
  OpenAIInvokerOptions options_;
  std::shared_ptr<detail::OpenAITransport> transport_;
};

// Answers through "POST {base_url}/chat/completions" of the OpenAI chat API. The body holds
// "model", "messages" (a text content as a text, several parts as a list of "text" and
// "image_url" parts), then the default hyperparameters with the call's own written over them;
// with a response schema, "response_format" asks for that JSON schema, and the answer's text
// is parsed into the structured output (left none when it is not JSON). Errors: the HTTP
// client's (a status outside 200..299 as zelk::http::HTTPStatusError), zelk::JsonDecodeError
// for a body that is not JSON, zelk::ValueError for an answer without a message.
class OpenAILMInvoker : public BaseLMInvoker, public OpenAIInvokerSettings {
 public:
  explicit OpenAILMInvoker(OpenAIInvokerOptions options);
  std::string type_name() const override;
  zelk::Value model_id() const override;    // "openai/" and the model name
  zelk::Value model_name() const override;
  zelk::aio::Task<LMOutput> invoke(std::vector<Message> messages, LMInvokeOptions options = {}) override;
};

// Embeds through "POST {base_url}/embeddings" of the OpenAI embeddings API. The request body holds "model", "input" (the texts), "encoding_format" "float", then
// the default hyperparameters with the call's own written over them. Trace attributes are not
// sent. Errors: the HTTP client's (a status outside 200..299 as zelk::http::HTTPStatusError),
// zelk::JsonDecodeError for a body that is not JSON, zelk::ValueError for an answer without
// one vector per text.
class OpenAIEMInvoker : public BaseEMInvoker, public OpenAIInvokerSettings {
 public:
  explicit OpenAIEMInvoker(OpenAIInvokerOptions options);
  std::string type_name() const override;
  zelk::Value model_id() const override;    // "openai/" and the model name
  zelk::Value model_name() const override;
  zelk::aio::Task<std::vector<Vector>> invoke(std::vector<std::string> contents,
                                              EMInvokeOptions options = {}) override;
};

}  // namespace zelk_inference
