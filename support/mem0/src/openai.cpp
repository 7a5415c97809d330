// The engine's "openai" providers, awaited on the caller's event loop.
#include <zelk/mem0/embeddings/openai.hpp>
#include <zelk/mem0/llms/openai.hpp>

#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/http/client.hpp>
#include <zelk/http/errors.hpp>

namespace zelk::mem0 {

namespace {

constexpr std::string_view DEFAULT_BASE_URL = "https://api.openai.com/v1";

std::string base_url_of(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  if (auto env = getenv_nonempty("OPENAI_BASE_URL")) return *env;
  return std::string(DEFAULT_BASE_URL);
}

std::string api_key_of(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  return getenv_nonempty("OPENAI_API_KEY").value_or("");
}

// OpenAI's reasoning models: o1, o3, o4-mini and the gpt-5 family (its chat variant aside).
bool is_reasoning_model(std::string_view model) {
  if (model.starts_with("gpt-5")) return !model.starts_with("gpt-5-chat");
  return model.size() >= 2 && model[0] == 'o' && model[1] >= '1' && model[1] <= '9';
}

// text-embedding-ada-002 has one size and refuses "dimensions", even its own.
bool takes_dimensions(std::string_view model) { return !model.starts_with("text-embedding-ada-"); }

}  // namespace

OpenAIConnection::OpenAIConnection(std::string base_url, std::string api_key, double timeout_seconds)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), timeout_seconds_(timeout_seconds) {}

const http::Client& OpenAIConnection::client() const {
  std::lock_guard lock(mutex_);
  if (!client_) {
    http::Headers headers;
    if (!api_key_.empty()) headers.set("Authorization", "Bearer " + api_key_);
    client_ = std::make_unique<http::Client>(
        http::ClientOptions{.base_url = base_url_, .headers = std::move(headers), .timeout_seconds = timeout_seconds_});
  }
  return *client_;
}

aio::Task<Json> OpenAIConnection::post_json(std::shared_ptr<const OpenAIConnection> self, std::string path,
                                            Json body) {
  http::Request request{.method = "POST", .path = std::move(path)};
  request.json(body);
  body = Json();
  http::Response response = co_await self->client().request(std::move(request));
  response.raise_for_status();
  co_return response.json();
}

bool OpenAIConfig::set_field(std::string_view key, const Value& value) {
  if (key == "openai_base_url") {
    openai_base_url = detail::optional_text(type_name(), key, value);
    return true;
  }
  if (key == "timeout") {
    timeout = detail::real(type_name(), key, value);
    return true;
  }
  return BaseLlmConfig::set_field(key, value);
}

LlmConfigClassPtr openai_llm_config_class() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& cls = *new LlmConfigClassPtr(std::make_shared<const LlmConfigClass>(LlmConfigClass{
      "OpenAIConfig", [](const ValueMap& fields) -> std::shared_ptr<BaseLlmConfig> {
        auto config = std::make_shared<OpenAIConfig>();
        config->assign(fields);
        return config;
      }}));
  return cls;
}

OpenAILLM::OpenAILLM(std::shared_ptr<BaseLlmConfig> config) : LLMBase(std::move(config)) {
  const auto& c = *this->config();
  const auto* openai = dynamic_cast<const OpenAIConfig*>(&c);
  model_ = c.model.value_or("gpt-4o-mini");
  connection_ = std::make_shared<const OpenAIConnection>(base_url_of(openai ? openai->openai_base_url : std::nullopt),
                                                         api_key_of(c.api_key), openai ? openai->timeout : 60.0);
}

namespace {

aio::Task<std::string> chat_completion(std::shared_ptr<const OpenAIConnection> connection, Json body) {
  Json answer = co_await OpenAIConnection::post_json(std::move(connection), "chat/completions", std::move(body));
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
      answer["choices"].empty() || !answer["choices"][0].is_object())
    throw RuntimeError("chat completion answer without choices");
  const Json& message = answer["choices"][0].value("message", Json::object());
  if (message.is_object() && message.contains("content") && message["content"].is_string())
    co_return message["content"].get<std::string>();
  if (message.is_object() && message.contains("refusal") && message["refusal"].is_string())
    throw RuntimeError("The model refused to answer: " + message["refusal"].get<std::string>());
  co_return std::string();
}

aio::Task<std::vector<double>> embedding(std::shared_ptr<const OpenAIConnection> connection, Json body) {
  Json answer = co_await OpenAIConnection::post_json(std::move(connection), "embeddings", std::move(body));
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array())
    throw RuntimeError("embeddings answer without data");
  for (const auto& item : answer["data"]) {
    if (!item.is_object() || item.value("index", Json(-1)) != 0) continue;
    const Json& vector = item.value("embedding", Json());
    if (!vector.is_array()) break;
    std::vector<double> out;
    out.reserve(vector.size());
    for (const auto& x : vector) {
      if (!x.is_number()) throw RuntimeError("embedding holds a value that is not a number");
      out.push_back(x.get<double>());
    }
    co_return out;
  }
  throw RuntimeError("embeddings answer without the embedding of index 0");
}

}  // namespace

aio::Task<std::string> OpenAILLM::generate_response(Json messages, std::optional<Json> response_format,
                                                    std::optional<Json> tools, std::string tool_choice) {
  const auto& c = *config();
  // Room for every member up front: a growing map copies the messages it already holds.
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(8);
  body["model"] = model_;
  body["messages"] = std::move(messages);
  if (is_reasoning_model(model_)) {
    // A reasoning model refuses "max_tokens" (its limit covers the hidden reasoning too, under
    // "max_completion_tokens") and any sampling setting besides its own.
    body["max_completion_tokens"] = c.max_tokens;
  } else {
    body["temperature"] = c.temperature;
    body["max_tokens"] = c.max_tokens;
    body["top_p"] = c.top_p;
  }
  if (response_format) body["response_format"] = std::move(*response_format);
  if (tools) {
    body["tools"] = std::move(*tools);
    body["tool_choice"] = tool_choice;
  }
  return chat_completion(connection_, std::move(body));
}

OpenAIEmbedding::OpenAIEmbedding(std::shared_ptr<BaseEmbedderConfig> config)
    : EmbeddingBase(std::move(config)) {
  const auto& c = *this->config();
  std::optional<std::string> base;
  if (const Value* v = c.options.find("openai_base_url"); v && v->is_string()) base = v->as_string();
  model_ = c.model.value_or("text-embedding-3-small");
  dims_ = c.embedding_dims;
  double timeout = 60.0;
  if (const Value* v = c.options.find("timeout"); v && v->is_number()) timeout = v->as_double();
  connection_ = std::make_shared<const OpenAIConnection>(base_url_of(base), api_key_of(c.api_key), timeout);
}

aio::Task<std::vector<double>> OpenAIEmbedding::embed(std::string text, std::optional<std::string>) {
  for (char& ch : text)
    if (ch == '\n') ch = ' ';
  Json body = Json::object();
  body.get_ref<Json::object_t&>().reserve(3);
  body["input"] = Json::array({std::move(text)});
  body["model"] = model_;
  if (dims_ && takes_dimensions(model_)) body["dimensions"] = *dims_;
  return embedding(connection_, std::move(body));
}

}  // namespace zelk::mem0
