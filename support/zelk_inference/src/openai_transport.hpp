#pragma once
// What both OpenAI-compatible invokers share: one HTTP client per base URL, and the base URL,
// key and hyperparameters of a request.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <zelk/http/client.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/openai_invoker.hpp>

namespace zelk_inference::detail {

struct OpenAITransport {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<zelk::http::Client>> clients;

  std::shared_ptr<zelk::http::Client> client_for(const std::string& base_url);
};

// The base URL (option, OPENAI_BASE_URL, OpenAI's own) without trailing slashes.
std::string resolve_base_url(const OpenAIInvokerSettings& settings);
// The key (option, OPENAI_API_KEY), none without one.
std::optional<std::string> resolve_api_key(const OpenAIInvokerSettings& settings);
// Writes the entries of `hyperparameters` into the body, over what is there.
void write_hyperparameters(zelk::Json& body, const std::optional<zelk::ValueMap>& hyperparameters);
// Sends the JSON body to `path` under the invoker's base URL (read now) and answers the JSON
// answer; a status outside 200..299 raises the HTTP client's status error.
zelk::aio::Task<zelk::Json> post_json(const OpenAIInvokerSettings& settings,
                                      const std::shared_ptr<OpenAITransport>& transport, std::string path,
                                      zelk::Json body);

}  // namespace zelk_inference::detail
