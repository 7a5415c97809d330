#include <zelk_testing/openai_model_server.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <zelk/errors.hpp>

namespace zelk::testing {

using zelk::Json;

namespace {

// A request the server refuses; answered with `status` in OpenAI's error shape.
class InvalidRequest : public std::runtime_error {
 public:
  InvalidRequest(const std::string& message, std::string param, std::string code = {}, int status = 400,
                 std::string type = "invalid_request_error")
      : std::runtime_error(message), param(std::move(param)), code(std::move(code)), status(status), type(std::move(type)) {}
  std::string param;
  std::string code;
  int status;
  std::string type;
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


// ---- request checks, as the real API makes them ----------------------------------------------

std::string kind_of(const Json& value) {
  if (value.is_string()) return "a string";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number_integer()) return "an integer";
  if (value.is_number()) return "a decimal";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "null";
}

[[noreturn]] void invalid_type(const std::string& param, const std::string& expected, const Json& value) {
  throw InvalidRequest("Invalid type for '" + param + "': expected " + expected + ", but got " + kind_of(value) + " instead.",
                       param, "invalid_type");
}

[[noreturn]] void missing(const std::string& param) {
  throw InvalidRequest("Missing required parameter: '" + param + "'.", param, "missing_required_parameter");
}

[[noreturn]] void invalid_value(const std::string& param, const std::string& value, const std::vector<std::string>& supported) {
  std::string list;
  for (std::size_t i = 0; i < supported.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == supported.size() ? (supported.size() == 2 ? " and " : ", and ") : ", ") + ("'" + supported[i] + "'");
  }
  throw InvalidRequest("Invalid value: '" + value + "'. Supported values are: " + list + ".", param, "invalid_value");
}

std::string number_text(double value) {
  std::string text = zelk::Json(value).dump();
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// A number ("decimal") or an integer within [low, high].
void check_number(const std::string& param, const Json& value, bool integer, double low, double high) {
  const std::string kind = integer ? "integer" : "decimal";
  if (integer ? !value.is_number_integer() : !value.is_number()) invalid_type(param, integer ? "an integer" : "a decimal", value);
  double number = value.get<double>();
  if (number < low) {
    throw InvalidRequest("Invalid '" + param + "': " + kind + " below minimum value. Expected a value >= " + number_text(low) +
                             ", but got " + number_text(number) + " instead.",
                         param, kind + "_below_min_value");
  }
  if (number > high) {
    throw InvalidRequest("Invalid '" + param + "': " + kind + " above maximum value. Expected a value <= " + number_text(high) +
                             ", but got " + number_text(number) + " instead.",
                         param, kind + "_above_max_value");
  }
}

// Refuses the members of `body` the endpoint does not take.
void check_known(const Json& body, std::initializer_list<std::string_view> known) {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : body.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.push_back(key);
  }
  if (unknown.empty()) return;
  std::sort(unknown.begin(), unknown.end());
  std::string names;
  for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
  throw InvalidRequest(std::string("Unrecognized request argument") + (unknown.size() > 1 ? "s" : "") + " supplied: " + names, "");
}

// A member that is present and not null.
const Json* given(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

void check_messages(const Json& messages) {
  // Never destroyed: the server may still answer while a test's process exits.
  static const auto& kRoles =
      *new std::vector<std::string>{"system", "assistant", "user", "function", "tool", "developer"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string at = "messages[" + std::to_string(i) + "]";
    const Json& message = messages[i];
    if (!message.is_object()) invalid_type(at, "an object", message);
    const Json* role = given(message, "role");
    if (role == nullptr) missing(at + ".role");
    if (!role->is_string()) invalid_type(at + ".role", "a string", *role);
    const std::string& name = role->get_ref<const std::string&>();
    if (std::find(kRoles.begin(), kRoles.end(), name) == kRoles.end()) invalid_value(at + ".role", name, kRoles);
    const Json* content = given(message, "content");
    bool may_omit_content = name == "assistant";
    if (content == nullptr && !may_omit_content) missing(at + ".content");
    if (content != nullptr && !content->is_string() && !content->is_array()) {
      invalid_type(at + ".content", "one of a string or array of objects", *content);
    }
    if (name == "tool" && given(message, "tool_call_id") == nullptr) missing(at + ".tool_call_id");
    if (name == "function" && given(message, "name") == nullptr) missing(at + ".name");
  }
}

bool valid_function_name(const Json& name) {
  if (!name.is_string()) return false;
  const std::string& text = name.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

void check_tools(const Json& body) {
  const Json* tools = given(body, "tools");
  if (tools != nullptr) {
    if (!tools->is_array()) invalid_type("tools", "an array", *tools);
    for (std::size_t i = 0; i < tools->size(); ++i) {
      const std::string at = "tools[" + std::to_string(i) + "]";
      const Json& tool = (*tools)[i];
      if (!tool.is_object()) invalid_type(at, "an object", tool);
      const Json* type = given(tool, "type");
      if (type == nullptr) missing(at + ".type");
      if (*type != "function") invalid_value(at + ".type", type->is_string() ? type->get<std::string>() : type->dump(), {"function"});
      const Json* function = given(tool, "function");
      if (function == nullptr) missing(at + ".function");
      if (!function->is_object()) invalid_type(at + ".function", "an object", *function);
      const Json* name = given(*function, "name");
      if (name == nullptr) missing(at + ".function.name");
      if (!valid_function_name(*name)) {
        throw InvalidRequest("Invalid '" + at + ".function.name': string does not match pattern. Expected a string that matches "
                             "the pattern '^[a-zA-Z0-9_-]+$'.",
                             at + ".function.name", "invalid_value");
      }
      if (const Json* parameters = given(*function, "parameters"); parameters != nullptr && !parameters->is_object()) {
        invalid_type(at + ".function.parameters", "an object", *parameters);
      }
    }
  }
  const Json* choice = given(body, "tool_choice");
  if (choice == nullptr) return;
  if (tools == nullptr) {
    throw InvalidRequest("Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.", "tool_choice");
  }
  if (choice->is_string()) {
    const std::string& text = choice->get_ref<const std::string&>();
    if (text != "none" && text != "auto" && text != "required") invalid_value("tool_choice", text, {"none", "auto", "required"});
  } else if (!choice->is_object() || choice->value("type", Json()) != "function" || !choice->contains("function") ||
             !(*choice)["function"].is_object() || !valid_function_name((*choice)["function"].value("name", Json()))) {
    throw InvalidRequest("Invalid value for 'tool_choice': expected 'none', 'auto', 'required' or a named function.", "tool_choice");
  }
}

// The sampling and shape parameters of a chat completion: types and ranges.
void check_chat_parameters(const Json& body) {
  check_known(body, {"model", "messages", "frequency_penalty", "logit_bias", "logprobs", "top_logprobs", "max_tokens",
                     "max_completion_tokens", "n", "presence_penalty", "response_format", "seed", "service_tier", "stop",
                     "stream", "stream_options", "temperature", "top_p", "tools", "tool_choice", "parallel_tool_calls",
                     "user", "functions", "function_call", "store", "metadata", "modalities", "audio", "prediction",
                     "reasoning_effort", "web_search_options", "verbosity", "prompt_cache_key", "safety_identifier"});
  struct Range {
    const char* name;
    bool integer;
    double low, high;
  };
  constexpr double kMax = 9.0e18;
  for (const Range& range : {Range{"temperature", false, 0, 2}, Range{"top_p", false, 0, 1}, Range{"n", true, 1, 128},
                             Range{"max_tokens", true, 1, kMax}, Range{"max_completion_tokens", true, 1, kMax},
                             Range{"presence_penalty", false, -2, 2}, Range{"frequency_penalty", false, -2, 2},
                             Range{"seed", true, -kMax, kMax}, Range{"top_logprobs", true, 0, 20}}) {
    if (const Json* value = given(body, range.name)) check_number(range.name, *value, range.integer, range.low, range.high);
  }
  for (const char* name : {"stream", "logprobs", "parallel_tool_calls", "store"}) {
    if (const Json* value = given(body, name); value != nullptr && !value->is_boolean()) invalid_type(name, "a boolean", *value);
  }
  for (const char* name : {"user", "service_tier", "reasoning_effort", "prompt_cache_key", "safety_identifier"}) {
    if (const Json* value = given(body, name); value != nullptr && !value->is_string()) invalid_type(name, "a string", *value);
  }
  for (const char* name : {"logit_bias", "metadata", "stream_options"}) {
    if (const Json* value = given(body, name); value != nullptr && !value->is_object()) invalid_type(name, "an object", *value);
  }
  if (const Json* stop = given(body, "stop")) {
    bool texts = stop->is_array() && stop->size() <= 4 &&
                 std::all_of(stop->begin(), stop->end(), [](const Json& v) { return v.is_string(); });
    if (!stop->is_string() && !texts) invalid_type("stop", "one of a string or array of up to 4 strings", *stop);
  }
  if (given(body, "stream_options") != nullptr && body.value("stream", Json(false)) != true) {
    throw InvalidRequest("The 'stream_options' parameter is only allowed when 'stream' is enabled.", "stream_options");
  }
  // Parameters the real API takes whose answers the test server does not produce.
  if (const Json* logprobs = given(body, "logprobs"); logprobs != nullptr && logprobs->get<bool>()) {
    throw InvalidRequest("'logprobs' is not emulated by the test server.", "logprobs");
  }
  for (const char* name : {"audio", "prediction", "functions", "function_call", "web_search_options"}) {
    if (given(body, name) != nullptr) throw InvalidRequest("'" + std::string(name) + "' is not emulated by the test server.", name);
  }
  if (const Json* modalities = given(body, "modalities"); modalities != nullptr && *modalities != Json::array({"text"})) {
    throw InvalidRequest("'modalities' other than [\"text\"] are not emulated by the test server.", "modalities");
  }
  check_tools(body);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kChars[(chunk >> 18) & 63];
    out += kChars[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? kChars[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kChars[chunk & 63] : '=';
  }
  return out;
}

// "base64": the vector as little-endian float32 bytes.
std::string base64_floats(const std::vector<double>& vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (double value : vector) {
    float f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return base64_encode(bytes);
}

// ---- models -----------------------------------------------------------------------------------

// One token per four bytes of UTF-8, rounded up.
std::size_t token_estimate(std::string_view text) { return (text.size() + 3) / 4; }

const OpenAIModelInfo& model_named(const std::vector<OpenAIModelInfo>& models, const std::string& name) {
  for (const OpenAIModelInfo& model : models) {
    if (model.name == name) return model;
  }
  throw InvalidRequest("The model `" + name + "` does not exist or you do not have access to it.", "", "model_not_found",
                       404);
}

// The tokens of a chat request's messages: their texts, whether plain or in parts.
std::size_t prompt_tokens(const Json& messages) {
  std::size_t tokens = 0;
  for (const Json& message : messages) {
    const Json* content = given(message, "content");
    if (content == nullptr) continue;
    if (content->is_string()) tokens += token_estimate(content->get_ref<const std::string&>());
    if (content->is_array()) {
      for (const Json& part : *content) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) {
          tokens += token_estimate(part["text"].get_ref<const std::string&>());
        }
      }
    }
  }
  return tokens;
}

// What a reasoning model refuses: "max_tokens" (it counts its hidden reasoning too, so it takes
// "max_completion_tokens"), a temperature other than its fixed 1, and "top_p".
void check_reasoning_parameters(const Json& body) {
  if (given(body, "max_tokens") != nullptr) {
    throw InvalidRequest("Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' "
                         "instead.",
                         "max_tokens", "unsupported_parameter");
  }
  if (const Json* temperature = given(body, "temperature"); temperature != nullptr && temperature->get<double>() != 1.0) {
    throw InvalidRequest("Unsupported value: 'temperature' does not support " + number_text(temperature->get<double>()) +
                             " with this model. Only the default (1) value is supported.",
                         "temperature", "unsupported_value");
  }
  if (given(body, "top_p") != nullptr) {
    throw InvalidRequest("Unsupported parameter: 'top_p' is not supported with this model.", "top_p", "unsupported_parameter");
  }
}

// ---- answers that follow a schema -------------------------------------------------------------

// The schema `schema` stands for, its "$ref" (to "#/$defs/…" or "#/definitions/…") followed.
const Json& resolved(const Json& schema, const Json& root) {
  const Json* at = &schema;
  for (int depth = 0; depth < 32 && at->is_object() && at->contains("$ref") && (*at)["$ref"].is_string(); ++depth) {
    const std::string ref = (*at)["$ref"].get<std::string>();
    const Json* target = nullptr;
    for (const char* prefix : {"#/$defs/", "#/definitions/"}) {
      const std::string_view p(prefix);
      const std::string section(p.substr(2, p.size() - 3));
      if (ref.starts_with(p) && root.contains(section) && root[section].contains(ref.substr(p.size()))) {
        target = &root[section][ref.substr(p.size())];
      }
    }
    if (target == nullptr) break;
    at = target;
  }
  return *at;
}

bool of_type(const Json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  return false;
}

// `value` made to follow `schema`: what matches is kept, objects take the schema's properties in
// its order (a missing one gets an empty value of its type, an unknown one is left out), and
// anything else becomes the schema's empty value ("", 0, false, [], its first enum value, …).
Json fitted(const Json& value, const Json& schema_or_ref, const Json& root, int depth = 0) {
  const Json& schema = resolved(schema_or_ref, root);
  if (!schema.is_object() || depth > 64) return value;
  if (const Json* options = given(schema, "enum"); options != nullptr && options->is_array() && !options->empty()) {
    return std::find(options->begin(), options->end(), value) != options->end() ? value : options->front();
  }
  if (const Json* constant = given(schema, "const")) return *constant;
  for (const char* key : {"anyOf", "oneOf"}) {
    const Json* branches = given(schema, key);
    if (branches == nullptr || !branches->is_array() || branches->empty()) continue;
    for (const Json& branch : *branches) {
      if (fitted(value, branch, root, depth + 1) == value) return value;
    }
    return fitted(value, branches->front(), root, depth + 1);
  }
  std::vector<std::string> types;
  if (const Json* type = given(schema, "type"); type != nullptr && type->is_string()) types.push_back(type->get<std::string>());
  if (const Json* type = given(schema, "type"); type != nullptr && type->is_array()) {
    for (const Json& t : *type) {
      if (t.is_string()) types.push_back(t.get<std::string>());
    }
  }
  if (types.empty()) return value;
  std::string type = types.front();
  for (const std::string& t : types) {
    if (of_type(value, t)) {
      type = t;
      break;
    }
  }
  if (type == "object") {
    Json out = Json::object();
    if (const Json* properties = given(schema, "properties"); properties != nullptr && properties->is_object()) {
      for (const auto& [name, property] : properties->items()) {
        out[name] = fitted(value.is_object() && value.contains(name) ? value[name] : Json(), property, root, depth + 1);
      }
    }
    return out;
  }
  if (type == "array") {
    Json out = Json::array();
    if (value.is_array()) {
      for (const Json& item : value) out.push_back(fitted(item, schema.value("items", Json::object()), root, depth + 1));
    }
    return out;
  }
  if (of_type(value, type)) return value;
  if (type == "string") return "";
  if (type == "integer" || type == "number") return 0;
  if (type == "boolean") return false;
  return nullptr;
}

// The reply's content read as JSON; null when it is none.
Json content_json(const Json& message) {
  if (!message.contains("content") || !message["content"].is_string()) return nullptr;
  try {
    return zelk::parse_json(message["content"].get<std::string>());
  } catch (const zelk::JsonDecodeError&) {
    return nullptr;
  }
}

// A strict "json_schema" format: the reply's content made to follow the schema.
void follow_strict_schema(const Json& body, Json& message) {
  const Json* format = given(body, "response_format");
  if (format == nullptr || format->value("type", Json()) != "json_schema") return;
  const Json& json_schema = (*format)["json_schema"];
  if (json_schema.value("strict", Json(false)) != Json(true)) return;
  if (!message.contains("content") || !message["content"].is_string()) return;  // a refusal or a tool call
  const Json& schema = json_schema["schema"];
  message["content"] = fitted(content_json(message), schema, schema).dump();
}

// A "tool_choice" of "required" or a named function: the reply becomes a call of that function
// (the first tool for "required"), its content, fitted to the tool's parameters, the arguments.
void follow_tool_choice(const Json& body, Json& message, std::size_t call_number) {
  const Json* choice = given(body, "tool_choice");
  if (choice == nullptr || *choice == "none" || *choice == "auto") return;
  if (message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty()) return;
  const Json& tools = body["tools"];
  const Json* function = &tools.front()["function"];
  if (choice->is_object()) {
    for (const Json& tool : tools) {
      if (tool["function"]["name"] == (*choice)["function"]["name"]) function = &tool["function"];
    }
  }
  const Json parameters = function->value("parameters", Json{{"type", "object"}, {"properties", Json::object()}});
  const Json arguments = fitted(content_json(message), parameters, parameters);
  message["content"] = nullptr;
  message["tool_calls"] = Json::array({Json{{"id", "call_" + std::to_string(call_number)},
                                            {"type", "function"},
                                            {"function", {{"name", (*function)["name"]}, {"arguments", arguments.dump()}}}}});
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

std::vector<OpenAIModelInfo> known_openai_models() {
  constexpr std::size_t kEmbeddingTokens = 8192;
  auto chat = [](std::string name, std::size_t context, bool reasoning = false) {
    return OpenAIModelInfo{.name = std::move(name), .reasoning = reasoning, .token_limit = context};
  };
  return {
      {.name = "text-embedding-3-small", .embedding = true, .dimensions = 1536, .takes_dimensions = true, .token_limit = kEmbeddingTokens},
      {.name = "text-embedding-3-large", .embedding = true, .dimensions = 3072, .takes_dimensions = true, .token_limit = kEmbeddingTokens},
      {.name = "text-embedding-ada-002", .embedding = true, .dimensions = 1536, .takes_dimensions = false, .token_limit = kEmbeddingTokens},
      chat("gpt-4o", 128000),
      chat("gpt-4o-mini", 128000),
      chat("gpt-4.1", 1047576),
      chat("gpt-4.1-mini", 1047576),
      chat("gpt-4.1-nano", 1047576),
      chat("gpt-4-turbo", 128000),
      chat("gpt-4", 8192),
      chat("gpt-3.5-turbo", 16385),
      chat("o1", 200000, true),
      chat("o1-mini", 128000, true),
      chat("o3", 200000, true),
      chat("o3-mini", 200000, true),
      chat("o4-mini", 200000, true),
      chat("gpt-5", 400000, true),
      chat("gpt-5-mini", 400000, true),
      chat("gpt-5-nano", 400000, true),
  };
}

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
    return error_response(error.status, error.what(), error.type,
                          error.param.empty() ? Json(nullptr) : Json(error.param),
                          error.code.empty() ? Json(nullptr) : Json(error.code));
  }
}

HttpResponse OpenAIModelServer::State::embeddings(const Json& body) const {
  check_known(body, {"input", "model", "encoding_format", "dimensions", "user"});
  const OpenAIModelInfo& model = model_named(options.models, required_model(body));
  if (!model.embedding) throw InvalidRequest("You are not allowed to generate embeddings from this model", "");
  std::size_t dims = model.dimensions;
  if (const Json* requested = given(body, "dimensions")) {
    if (!model.takes_dimensions) throw InvalidRequest("This model does not support specifying dimensions.", "");
    check_number("dimensions", *requested, true, 1, static_cast<double>(model.dimensions));
    dims = static_cast<std::size_t>(requested->get<std::int64_t>());
  }
  bool base64 = false;
  if (const Json* format = given(body, "encoding_format")) {
    if (*format != "float" && *format != "base64") {
      invalid_value("encoding_format", format->is_string() ? format->get<std::string>() : format->dump(), {"float", "base64"});
    }
    base64 = *format == "base64";
  }
  // A text, or a list of 1 to 2048 texts; no text may be empty.
  constexpr std::size_t kMaxInputs = 2048;
  const std::string kInvalid = "'$.input' is invalid. Please check the API reference: https://platform.openai.com/docs/api-reference.";
  std::vector<std::string> inputs;
  auto input = body.find("input");
  if (input != body.end() && input->is_string()) {
    inputs.push_back(input->get<std::string>());
  } else if (input != body.end() && input->is_array() && !input->empty() && input->size() <= kMaxInputs) {
    for (const Json& item : *input) {
      if (!item.is_string()) throw InvalidRequest(kInvalid, "");
      inputs.push_back(item.get<std::string>());
    }
  } else {
    throw InvalidRequest(kInvalid, "");
  }
  for (const std::string& text : inputs) {
    if (text.empty()) throw InvalidRequest(kInvalid, "");
  }
  // Each text within the model's limit, and all of them within the limit of one request.
  constexpr std::size_t kMaxRequestTokens = 300000;
  std::size_t tokens = 0;
  for (const std::string& text : inputs) {
    const std::size_t count = token_estimate(text);
    if (count > model.token_limit) {
      const std::string n = std::to_string(count);
      throw InvalidRequest("This model's maximum context length is " + std::to_string(model.token_limit) +
                               " tokens, however you requested " + n + " tokens (" + n +
                               " in your prompt; 0 for the completion). Please reduce your prompt; or completion length.",
                           "");
    }
    tokens += count;
  }
  if (tokens > kMaxRequestTokens) {
    throw InvalidRequest("Requested " + std::to_string(tokens) + " tokens, max " + std::to_string(kMaxRequestTokens) +
                             " tokens per request",
                         "", "max_tokens_per_request", 400, "max_tokens_per_request");
  }

  Json data = Json::array();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::vector<double> vector = embedding_of(inputs[i], dims);
    data.push_back(Json{{"object", "embedding"}, {"index", i}, {"embedding", base64 ? Json(base64_floats(vector)) : Json(vector)}});
  }
  return HttpResponse::json(Json{{"object", "list"},
                                 {"data", std::move(data)},
                                 {"model", model.name},
                                 {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
}

HttpResponse OpenAIModelServer::State::chat_completion(const Json& body) {
  const OpenAIModelInfo& info = model_named(options.models, required_model(body));
  if (info.embedding) {
    throw InvalidRequest("This is not a chat model and thus not supported in the v1/chat/completions endpoint. Did you mean "
                         "to use v1/completions?",
                         "model", "", 404);
  }
  const std::string& model = info.name;
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->empty()) {
    throw InvalidRequest("'messages' must be a non-empty array", "messages");
  }
  check_messages(*messages);
  check_chat_parameters(body);
  if (info.reasoning) check_reasoning_parameters(body);
  check_response_format(body);
  const std::size_t prompt = prompt_tokens(*messages);
  if (prompt > info.token_limit) {
    throw InvalidRequest("This model's maximum context length is " + std::to_string(info.token_limit) +
                             " tokens. However, your messages resulted in " + std::to_string(prompt) +
                             " tokens. Please reduce the length of the messages.",
                         "messages", "context_length_exceeded");
  }
  Json message;
  if (!scripted_replies.empty()) {
    message = Json{{"role", "assistant"}, {"content", scripted_replies.front()}};
    scripted_replies.pop_front();
  } else if (responder) {
    message = responder(body);
  } else {
    return error_response(500, "no scripted chat reply left", "server_error", nullptr, nullptr);
  }
  // Every assistant message carries "content" and "refusal", null when there is none.
  if (!message.is_object()) message = Json{{"content", message}};
  message["role"] = "assistant";
  if (!message.contains("content")) message["content"] = nullptr;
  if (!message.contains("refusal")) message["refusal"] = nullptr;
  follow_strict_schema(body, message);
  follow_tool_choice(body, message, completions + 1);
  const bool tool_calls = message.contains("tool_calls") && message["tool_calls"].is_array() && !message["tool_calls"].empty();
  const std::string finish_reason = tool_calls ? "tool_calls" : "stop";
  const std::int64_t choices = given(body, "n") ? body["n"].get<std::int64_t>() : 1;

  ++completions;
  const std::string id = "chatcmpl-" + std::to_string(completions);
  const std::int64_t created = 1700000000 + static_cast<std::int64_t>(completions);
  std::size_t completion = message["content"].is_string() ? token_estimate(message["content"].get<std::string>()) : 0;
  if (tool_calls) {
    for (const Json& call : message["tool_calls"]) {
      const Json arguments = call.contains("function") ? call["function"].value("arguments", Json()) : Json();
      if (arguments.is_string()) completion += token_estimate(arguments.get<std::string>());
    }
  }
  const Json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}};
  if (body.value("stream", Json(false)) != true) {
    Json all = Json::array();
    for (std::int64_t i = 0; i < choices; ++i) {
      all.push_back(Json{{"index", i}, {"message", message}, {"logprobs", nullptr}, {"finish_reason", finish_reason}});
    }
    return HttpResponse::json(Json{{"id", id}, {"object", "chat.completion"}, {"created", created}, {"model", model},
                                   {"choices", std::move(all)}, {"usage", usage}});
  }

  // A stream: server-sent events of chunks (role, then content, refusal or tool calls, then the
  // finish), per choice, then the usage when asked for, then [DONE].
  const bool with_usage = given(body, "stream_options") && body["stream_options"].value("include_usage", Json(false)) == true;
  HttpResponse response;
  response.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  auto event = [&](Json delta_choices, Json chunk_usage) {
    Json chunk = {{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", model},
                  {"choices", std::move(delta_choices)}};
    if (with_usage) chunk["usage"] = std::move(chunk_usage);
    response.chunks.push_back("data: " + chunk.dump() + "\n\n");
  };
  auto delta = [](std::int64_t index, Json delta_body, Json finish) {
    return Json::array({Json{{"index", index}, {"delta", std::move(delta_body)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}}});
  };
  for (std::int64_t i = 0; i < choices; ++i) {
    event(delta(i, {{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}, nullptr), nullptr);
    if (message["content"].is_string() && !message["content"].get<std::string>().empty()) {
      event(delta(i, {{"content", message["content"]}}, nullptr), nullptr);
    }
    if (message["refusal"].is_string()) event(delta(i, {{"refusal", message["refusal"]}}, nullptr), nullptr);
    if (tool_calls) {
      Json calls = Json::array();
      for (std::size_t c = 0; c < message["tool_calls"].size(); ++c) {
        Json call = message["tool_calls"][c];
        call["index"] = c;
        calls.push_back(std::move(call));
      }
      event(delta(i, {{"tool_calls", std::move(calls)}}, nullptr), nullptr);
    }
    event(delta(i, Json::object(), finish_reason), nullptr);
  }
  if (with_usage) event(Json::array(), usage);
  response.chunks.push_back("data: [DONE]\n\n");
  return response;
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
    return zelk::Json{{"role", "assistant"}, {"content", answer.dump()}, {"refusal", nullptr}};
  };
}

OpenAIModelServer::ChatResponder OpenAIModelServer::graph_extraction_responder() {
  return [](const zelk::Json& request) {
    const auto& messages = request.at("messages");
    const std::string input = messages.empty() ? std::string() : messages.back().value("content", "");
    constexpr std::string_view kConversation = "Conversation:\n";
    const auto from = input.find(kConversation);
    const std::string text = from == std::string::npos ? std::string() : input.substr(from + kConversation.size());
    static const auto& kSentenceWords = *new std::set<std::string>{
        "I", "The", "A", "An", "Where", "What", "Who", "How", "When", "Why", "Does", "Do", "Is", "My", "And", "He",
        "She"};
    zelk::Json nodes = zelk::Json::array();
    zelk::Json relationships = zelk::Json::array();
    std::set<std::string> known;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (const auto colon = line.find(": "); colon != std::string::npos) line = line.substr(colon + 2);
      struct Name {
        std::string text;
        std::size_t begin, end;
      };
      std::vector<Name> names;
      std::size_t at = 0;
      while (at < line.size()) {
        const std::size_t begin = at;
        while (at < line.size() && std::isalnum(static_cast<unsigned char>(line[at]))) ++at;
        const std::string word = line.substr(begin, at - begin);
        const bool capital = !word.empty() && std::isupper(static_cast<unsigned char>(word[0])) && !kSentenceWords.count(word);
        if (capital) {
          if (!names.empty() && names.back().end + 1 == begin && line[begin - 1] == ' ') {
            names.back().text += " " + word;
            names.back().end = at;
          } else {
            names.push_back({word, begin, at});
          }
        }
        while (at < line.size() && !std::isalnum(static_cast<unsigned char>(line[at]))) ++at;
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string before = line.substr(0, names[i].begin);
        std::string type = "Person";
        if (i > 0 && before.ends_with(" at ")) type = "Organization";
        if (i > 0 && before.ends_with(" in ")) type = "Place";
        if (known.insert(names[i].text).second)
          nodes.push_back({{"id", names[i].text}, {"type", type}, {"properties", {{"name", names[i].text}}}});
        if (i == 0) continue;
        const std::string between = line.substr(names[i - 1].end, names[i].begin - names[i - 1].end);
        std::string relation;
        if (between.find("works at") != std::string::npos) relation = "WORKS_AT";
        else if (between.find("lives in") != std::string::npos) relation = "LIVES_IN";
        else if (between.find("knows") != std::string::npos) relation = "KNOWS";
        if (!relation.empty())
          relationships.push_back({{"source", names[i - 1].text}, {"target", names[i].text}, {"type", relation}, {"properties", zelk::Json::object()}});
      }
    }
    const zelk::Json answer{{"nodes", nodes}, {"relationships", relationships}};
    return zelk::Json{{"role", "assistant"}, {"content", answer.dump()}, {"refusal", nullptr}};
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
