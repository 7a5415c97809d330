// The embedding call of the OpenAI-compatible EM invoker, and the contract's default.
#include <map>
#include <mutex>

#include <zelk/http/client.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_inference/openai_invoker.hpp>

namespace zelk_inference {

namespace {

constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
// Each wait of a request (connect, send, every read); large batches take a while to embed.
constexpr double kRequestTimeoutSeconds = 60.0;

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void write_hyperparameters(zelk::Json& body, const std::optional<zelk::ValueMap>& hyperparameters) {
  if (!hyperparameters) return;
  for (const auto& [key, value] : *hyperparameters) body[key] = value.to_json();
}

std::vector<Vector> vectors_of(const zelk::Json& answer, std::size_t expected) {
  const zelk::Json* data = answer.is_object() && answer.contains("data") ? &answer["data"] : nullptr;
  if (data == nullptr || !data->is_array()) {
    throw zelk::ValueError("OpenAI embeddings answer has no \"data\" list");
  }
  if (data->size() != expected) {
    throw zelk::ValueError("OpenAI embeddings answer holds " + std::to_string(data->size()) +
                           " vectors for " + std::to_string(expected) + " inputs");
  }
  std::vector<std::optional<Vector>> placed(expected);
  for (std::size_t position = 0; position < data->size(); ++position) {
    const zelk::Json& item = (*data)[position];
    if (!item.is_object() || !item.contains("embedding") || !item["embedding"].is_array()) {
      throw zelk::ValueError("OpenAI embeddings answer item has no \"embedding\" list");
    }
    // Items name their input by "index"; without one they come in input order.
    std::size_t index = position;
    if (item.contains("index")) {
      if (!item["index"].is_number_unsigned() || item["index"].get<std::size_t>() >= expected) {
        throw zelk::ValueError("OpenAI embeddings answer item has an invalid \"index\"");
      }
      index = item["index"].get<std::size_t>();
    }
    if (placed[index]) throw zelk::ValueError("OpenAI embeddings answer repeats an index");
    Vector vector;
    vector.reserve(item["embedding"].size());
    for (const zelk::Json& x : item["embedding"]) {
      if (!x.is_number()) throw zelk::ValueError("OpenAI embeddings answer holds a non-number");
      vector.push_back(x.get<double>());
    }
    placed[index] = std::move(vector);
  }
  std::vector<Vector> vectors;
  vectors.reserve(expected);
  for (auto& vector : placed) vectors.push_back(std::move(*vector));
  return vectors;
}

}  // namespace

zelk::aio::Task<std::vector<Vector>> BaseEMInvoker::invoke(std::vector<std::string> contents,
                                                           EMInvokeOptions options) {
  throw zelk::NotImplementedError(type_name() + " does not implement invoke");
  co_return std::vector<Vector>{};
}

// One HTTP client per base URL, so connections are kept alive between calls.
struct OpenAIEMInvoker::Transport {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<zelk::http::Client>> clients;

  std::shared_ptr<zelk::http::Client> client_for(const std::string& base_url) {
    std::lock_guard lock(mutex);
    auto& client = clients[base_url];
    if (!client) {
      client = std::make_shared<zelk::http::Client>(
          zelk::http::ClientOptions{.base_url = base_url, .timeout_seconds = kRequestTimeoutSeconds});
    }
    return client;
  }
};

OpenAIEMInvoker::OpenAIEMInvoker(OpenAIInvokerOptions options)
    : OpenAIInvokerSettings(std::move(options)), transport_(std::make_shared<Transport>()) {}

zelk::aio::Task<std::vector<Vector>> OpenAIEMInvoker::invoke(std::vector<std::string> contents,
                                                             EMInvokeOptions options) {
  if (contents.empty()) co_return std::vector<Vector>{};
  std::string base_url = without_trailing_slashes(
      this->base_url() ? *this->base_url()
                       : zelk::getenv_nonempty("OPENAI_BASE_URL").value_or(std::string(kDefaultBaseUrl)));
  std::optional<std::string> api_key = this->api_key() ? this->api_key() : zelk::getenv_nonempty("OPENAI_API_KEY");

  zelk::Json body = zelk::Json::object();
  body["model"] = model_name();
  body["input"] = contents;
  body["encoding_format"] = "float";
  write_hyperparameters(body, default_hyperparameters());
  write_hyperparameters(body, options.hyperparameters);

  zelk::http::Request request{.method = "POST", .path = "embeddings"};
  if (api_key) request.headers.set("Authorization", "Bearer " + *api_key);
  request.json(body);
  std::shared_ptr<zelk::http::Client> client = transport_->client_for(base_url);
  zelk::http::Response response = co_await client->request(std::move(request));
  response.raise_for_status();
  co_return vectors_of(response.json(), contents.size());
}

}  // namespace zelk_inference
