#include <zelk_testing/openai_model_server.hpp>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <zelk/errors.hpp>

namespace zelk::testing {

using zelk::Json;

namespace {

// A request the server refuses; answered with 400 in OpenAI's error shape.
class InvalidRequest : public std::runtime_error {
 public:
  InvalidRequest(const std::string& message, std::string param)
      : std::runtime_error(message), param(std::move(param)) {}
  std::string param;
};

HttpResponse error_response(int status, const std::string& message, const std::string& type,
                            const Json& param, const Json& code) {
  return HttpResponse::json(
      Json{{"error", {{"message", message}, {"type", type}, {"param", param}, {"code", code}}}},
      status);
}

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// Lower-cased words: runs of ASCII letters and digits, with every non-ASCII byte counted as
// part of a word so that UTF-8 words stay whole.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || std::isalnum(byte)) {
      current.push_back(static_cast<char>(byte < 0x80 ? std::tolower(byte) : byte));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

Json parse_body(const HttpRequest& request) {
  try {
    Json body = zelk::parse_json(request.body);
    if (!body.is_object()) throw InvalidRequest("The request body must be a JSON object.", "");
    return body;
  } catch (const zelk::JsonDecodeError&) {
    throw InvalidRequest("We could not parse the JSON body of your request.", "");
  }
}

std::string required_model(const Json& body) {
  auto it = body.find("model");
  if (it == body.end() || !it->is_string() || it->get<std::string>().empty()) {
    throw InvalidRequest("you must provide a model parameter", "model");
  }
  return it->get<std::string>();
}

// Whether any message's content mentions "json", in any letter case.
bool mentions_json(const Json& messages) {
  for (const Json& message : messages) {
    if (!message.is_object() || !message.contains("content")) continue;
    std::string text = message["content"].is_string() ? message["content"].get<std::string>()
                                                      : message["content"].dump();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.find("json") != std::string::npos) return true;
  }
  return false;
}

// A strict schema needs "additionalProperties": false and every property required, in every
// object it describes.
void check_strict_schema(const Json& schema, const std::string& where) {
  if (!schema.is_object()) return;
  if (schema.value("type", Json()) == "object") {
    if (schema.value("additionalProperties", Json(true)) != Json(false)) {
      throw InvalidRequest("Invalid schema for response_format: In context=" + where +
                               ", 'additionalProperties' is required to be supplied and to be false.",
                           "response_format");
    }
    if (schema.contains("properties") && schema["properties"].is_object()) {
      Json required = schema.value("required", Json::array());
      for (const auto& [name, property] : schema["properties"].items()) {
        if (std::find(required.begin(), required.end(), Json(name)) == required.end()) {
          throw InvalidRequest("Invalid schema for response_format: In context=" + where +
                                   ", 'required' is required to be supplied and to be an array including every key "
                                   "in properties. Missing '" + name + "'.",
                               "response_format");
        }
        check_strict_schema(property, where + ", 'properties', '" + name + "'");
      }
    }
  }
  if (schema.contains("items")) check_strict_schema(schema["items"], where + ", 'items'");
}

void check_response_format(const Json& body) {
  auto it = body.find("response_format");
  if (it == body.end() || it->is_null()) return;
  const Json& format = *it;
  std::string type = format.is_object() && format.contains("type") && format["type"].is_string()
                         ? format["type"].get<std::string>()
                         : "";
  if (type == "text") return;
  if (type == "json_object") {
    if (!mentions_json(body["messages"])) {
      throw InvalidRequest("'messages' must contain the word 'json' in some form, to use 'response_format' of type "
                           "'json_object'.",
                           "messages");
    }
    return;
  }
  if (type == "json_schema") {
    const Json json_schema = format.value("json_schema", Json());
    if (!json_schema.is_object()) {
      throw InvalidRequest("Missing required parameter: 'response_format.json_schema'.", "response_format.json_schema");
    }
    const Json name = json_schema.value("name", Json());
    bool valid_name = name.is_string() && !name.get<std::string>().empty() && name.get<std::string>().size() <= 64;
    if (valid_name) {
      for (char c : name.get<std::string>()) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') valid_name = false;
      }
    }
    if (!valid_name) {
      throw InvalidRequest("Invalid 'response_format.json_schema.name': string does not match pattern. Expected a "
                           "string that matches the pattern '^[a-zA-Z0-9_-]+$'.",
                           "response_format.json_schema.name");
    }
    if (!json_schema.contains("schema") || !json_schema["schema"].is_object()) {
      throw InvalidRequest("Missing required parameter: 'response_format.json_schema.schema'.",
                           "response_format.json_schema.schema");
    }
    if (json_schema.value("strict", Json(false)) == Json(true)) {
      check_strict_schema(json_schema["schema"], "()");
    }
    return;
  }
  throw InvalidRequest("Invalid value: '" + type + "'. Supported values are: 'json_object', 'json_schema', and 'text'.",
                       "response_format.type");
}

}  // namespace

struct OpenAIModelServer::State {
  OpenAIModelServerOptions options;
  std::vector<std::string> prefix;
  mutable std::mutex mutex;
  std::deque<std::string> scripted_replies;
  ChatResponder responder;
  std::size_t completions = 0;

  HttpResponse handle(const HttpRequest& request);
  HttpResponse embeddings(const Json& body) const;
  HttpResponse chat_completion(const Json& body);
};

HttpResponse OpenAIModelServer::State::handle(const HttpRequest& request) {
  if (!options.api_key.empty()) {
    if (request.headers.get("Authorization") != "Bearer " + options.api_key) {
      return error_response(401, "Incorrect API key provided.", "invalid_request_error", nullptr,
                            "invalid_api_key");
    }
  }
  auto segments = request.path_segments();
  if (segments.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), segments.begin())) {
    return error_response(404, "Unknown request URL: " + request.method + " " + request.path,
                          "invalid_request_error", nullptr, "unknown_url");
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  bool embeddings_route = segments == std::vector<std::string>{"embeddings"};
  bool chat_route = segments == std::vector<std::string>{"chat", "completions"};
  if (!embeddings_route && !chat_route) {
    return error_response(404, "Unknown request URL: " + request.method + " " + request.path,
                          "invalid_request_error", nullptr, "unknown_url");
  }
  if (request.method != "POST") {
    return error_response(405, "Method not allowed", "invalid_request_error", nullptr, nullptr);
  }
  try {
    Json body = parse_body(request);
    if (embeddings_route) return embeddings(body);
    std::lock_guard lock(mutex);
    return chat_completion(body);
  } catch (const InvalidRequest& error) {
    return error_response(400, error.what(), "invalid_request_error",
                          error.param.empty() ? Json(nullptr) : Json(error.param), nullptr);
  }
}

HttpResponse OpenAIModelServer::State::embeddings(const Json& body) const {
  std::string model = required_model(body);
  std::size_t dims = options.embedding_dims;
  if (auto it = body.find("dimensions"); it != body.end()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) {
      throw InvalidRequest("dimensions must be a positive integer", "dimensions");
    }
    dims = static_cast<std::size_t>(it->get<std::int64_t>());
  }
  if (auto it = body.find("encoding_format"); it != body.end() && *it != "float") {
    throw InvalidRequest("only the float encoding is supported here", "encoding_format");
  }
  std::vector<std::string> inputs;
  auto input = body.find("input");
  if (input != body.end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else if (input != body.end() && input->is_array() && !input->empty()) {
    for (const Json& item : *input) {
      if (!item.is_string()) throw InvalidRequest("'$.input' is invalid.", "input");
      inputs.push_back(item.get<std::string>());
    }
  } else {
    throw InvalidRequest("'$.input' is invalid.", "input");
  }

  Json data = Json::array();
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    tokens += words_of(inputs[i]).size();
    data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", embedding_of(inputs[i], dims)}});
  }
  return HttpResponse::json(Json{{"object", "list"},
                                 {"data", std::move(data)},
                                 {"model", model},
                                 {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
}

HttpResponse OpenAIModelServer::State::chat_completion(const Json& body) {
  std::string model = required_model(body);
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    throw InvalidRequest("'messages' must be a non-empty array", "messages");
  }
  check_response_format(body);
  Json message;
  if (!scripted_replies.empty()) {
    message = Json{{"role", "assistant"}, {"content", scripted_replies.front()}, {"refusal", nullptr}};
    scripted_replies.pop_front();
  } else if (responder) {
    message = responder(body);
  } else {
    return error_response(500, "no scripted chat reply left", "server_error", nullptr, nullptr);
  }
  ++completions;
  return HttpResponse::json(Json{
      {"id", "chatcmpl-" + std::to_string(completions)},
      {"object", "chat.completion"},
      {"created", 1700000000 + static_cast<std::int64_t>(completions)},
      {"model", model},
      {"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)}, {"logprobs", nullptr}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}});
}

OpenAIModelServer::OpenAIModelServer(OpenAIModelServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->prefix = split_segments(options.api_prefix);
  state_->options = std::move(options);
  server_ = std::make_unique<HttpServer>(
      [state = state_](const HttpRequest& request) { return state->handle(request); }, state_->options.port);
}

OpenAIModelServer::~OpenAIModelServer() { server_->stop(); }

std::string OpenAIModelServer::base_url() const {
  std::string url = server_->base_url();
  for (const auto& segment : state_->prefix) url += "/" + segment;
  return url;
}

HttpServer& OpenAIModelServer::http() { return *server_; }

std::vector<HttpRequest> OpenAIModelServer::requests() const { return server_->requests(); }

std::vector<double> OpenAIModelServer::embedding_of(std::string_view text, std::size_t dims) {
  std::vector<double> vector(dims, 0.0);
  if (dims == 0) return vector;
  for (const auto& word : words_of(text)) {
    std::uint64_t hash = fnv1a(word);
    vector[hash % dims] += (hash >> 63) != 0 ? -1.0 : 1.0;
  }
  double norm = 0;
  for (double x : vector) norm += x * x;
  if (norm == 0) {
    // No words (or words that cancel out): a fixed unit vector rather than a zero vector,
    // which cosine similarity could not use.
    vector.back() = 1.0;
    return vector;
  }
  norm = std::sqrt(norm);
  for (double& x : vector) x /= norm;
  return vector;
}

std::vector<double> OpenAIModelServer::embedding_of(std::string_view text) const {
  return embedding_of(text, state_->options.embedding_dims);
}

void OpenAIModelServer::script_chat_reply(std::string content) {
  std::lock_guard lock(state_->mutex);
  state_->scripted_replies.push_back(std::move(content));
}

void OpenAIModelServer::set_chat_responder(ChatResponder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

OpenAIModelServer::ChatResponder OpenAIModelServer::memory_engine_responder() {
  return [](const zelk::Json& request) {
    const auto& messages = request.at("messages");
    const std::string input = messages.empty() ? std::string() : messages.back().value("content", "");
    zelk::Json answer;
    constexpr std::string_view kNewFacts = "New information (JSON list):\n";
    constexpr std::string_view kInput = "Input:\n";
    if (auto at = input.find(kNewFacts); at != std::string::npos) {
      zelk::Json decisions = zelk::Json::array();
      for (const auto& fact : zelk::parse_json(input.substr(at + kNewFacts.size())))
        decisions.push_back({{"id", std::to_string(decisions.size())}, {"text", fact}, {"event", "ADD"}});
      answer = {{"memory", decisions}};
    } else {
      zelk::Json facts = zelk::Json::array();
      const auto from = input.find(kInput);
      std::string lines = from == std::string::npos ? std::string() : input.substr(from + kInput.size());
      for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string line = lines.substr(start, end - start);
        if (line.rfind("user: ", 0) == 0) facts.push_back(line.substr(6));
        start = end + 1;
      }
      answer = {{"facts", facts}};
    }
    return zelk::Json{{"role", "assistant"}, {"content", answer.dump()}};
  };
}

void OpenAIModelServer::clear() {
  {
    std::lock_guard lock(state_->mutex);
    state_->scripted_replies.clear();
    state_->responder = nullptr;
  }
  server_->clear_requests();
}

}  // namespace zelk::testing
