#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"

#include <algorithm>
#include <typeinfo>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/to_thread.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include <zelk/py/value_truth.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_component_runner.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_runtime.hpp"
#include <zelk_memory/llm.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace detail {

namespace {

using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

// ---- JSON writing ----

zelk::Json to_json(const Value& value, bool printed_fallback, int depth) {
  if (depth > zelk::py::kUntrustedJsonMaxDepth) {
    throw zelk::py::RecursionError(zelk::json_nesting_message(zelk::MAX_JSON_DEPTH));
  }
  if (value.is_list()) {
    zelk::Json out = zelk::Json::array();
    for (const Value& item : value.as_list()) out.push_back(to_json(item, printed_fallback, depth + 1));
    return out;
  }
  if (value.is_map()) {
    zelk::Json out = zelk::Json::object();
    for (const auto& [key, item] : value.as_map()) out[key] = to_json(item, printed_fallback, depth + 1);
    return out;
  }
  if (value.is_object()) {
    if (printed_fallback) return zelk::py::str(value);
    throw zelk::TypeError("Object of type " + value.type_name() + " is not JSON serializable");
  }
  return value.to_json();
}

// ---- model-output members ----

// A member read through the output's member interface; none when the object has no such
// interface or reading it fails with an ordinary error.
template <class Read>
Value read_member(const Value& output, Read read) {
  auto members = output.object_as<zelk_inference::LMOutputMembers>();
  if (!members) return nullptr;
  try {
    return read(*members);
  } catch (const zelk::Error&) {
    return nullptr;
  }
}


// "none or the empty text", compared by equality.
bool is_none_or_empty_text(const Value& value) {
  return value.is_null() || (value.is_string() && value.as_string().empty());
}

zelk_inference::ContentPart content_part(const Value& item) {
  if (item.is_string()) return item.as_string();
  if (item.is_map()) {
    const ValueMap& part = item.as_map();
    const Value* type = part.find("type");
    if (type != nullptr && *type == Value("text")) {
      if (const Value* text = part.find("text"); text != nullptr && text->is_string()) return text->as_string();
    }
    if (type != nullptr && *type == Value("image_url")) {
      const Value* image = part.find("image_url");
      const Value* url = image != nullptr && image->is_map() ? image->as_map().find("url") : nullptr;
      if (url != nullptr && url->is_string()) return zelk_inference::Attachment{"", url->as_string()};
    }
  }
  return dumps_value(item, true);
}

}  // namespace

std::string dumps_value(const Value& value, bool printed_fallback) {
  return zelk::py::dumps(to_json(value, printed_fallback, 0), {.max_depth = zelk::py::kUntrustedJsonMaxDepth});
}

// ---- contract detection ----

bool response_format_requests_json_object(const Value& response_format) {
  if (!response_format.is_map()) return false;
  const Value* type = response_format.as_map().find("type");
  return type != nullptr && type->is_string() && type->as_string() == MEM0_JSON_CONTRACT.json_object_response_type;
}

ContractKey normalize_mem0_json_contract_key(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string key = zelk::py::lower(zelk::py::strip(value.as_string()));
  if (MEM0_JSON_CONTRACT.supported_keys.count(key) == 0) return std::nullopt;
  return key;
}

ContractKey detect_explicit_response_format_contract(const ValueMap& response_format) {
  for (const std::string& key : MEM0_JSON_CONTRACT.response_format_contract_keys) {
    const Value* entry = response_format.find(key);
    if (entry == nullptr) continue;
    if (ContractKey contract = normalize_mem0_json_contract_key(*entry)) return contract;
  }
  return std::nullopt;
}

std::optional<ValueMap> extract_response_format_schema(const ValueMap& response_format) {
  if (const Value* schema = response_format.find("schema"); schema != nullptr && schema->is_map()) {
    return schema->as_map();
  }
  if (const Value* json_schema = response_format.find("json_schema"); json_schema != nullptr && json_schema->is_map()) {
    if (const Value* inner = json_schema->as_map().find("schema"); inner != nullptr && inner->is_map()) {
      return inner->as_map();
    }
  }
  return std::nullopt;
}

ContractKey detect_schema_contract(const Value& schema) {
  if (!schema.is_map()) return std::nullopt;
  const Value* properties = schema.as_map().find("properties");
  if (properties == nullptr || !properties->is_map()) return std::nullopt;
  if (properties->as_map().contains(MEM0_JSON_CONTRACT.facts_key)) return MEM0_JSON_CONTRACT.facts_key;
  if (properties->as_map().contains(MEM0_JSON_CONTRACT.memory_key)) return MEM0_JSON_CONTRACT.memory_key;
  return std::nullopt;
}

ContractKey detect_response_format_contract(const Value& response_format) {
  if (!response_format.is_map()) return std::nullopt;
  if (ContractKey explicit_key = detect_explicit_response_format_contract(response_format.as_map())) {
    return explicit_key;
  }
  std::optional<ValueMap> schema = extract_response_format_schema(response_format.as_map());
  return schema ? detect_schema_contract(Value(std::move(*schema))) : std::nullopt;
}

ContractKey detect_mem0_json_contract(const Value& messages, const Value& response_format,
                                      const Value& configured_contract) {
  if (!response_format_requests_json_object(response_format)) return std::nullopt;
  if (ContractKey from_format = detect_response_format_contract(response_format)) return from_format;
  if (!configured_contract.is_null()) {
    if (ContractKey configured = normalize_mem0_json_contract_key(configured_contract)) return configured;
  }
  std::vector<std::string> contents;
  if (messages.is_list()) {
    for (const Value& message : messages.as_list()) {
      if (!message.is_map()) continue;
      const Value* content = message.as_map().find("content");
      if (content == nullptr || content->is_null()) continue;
      contents.push_back(content->is_string() ? content->as_string() : zelk::py::str(*content));
    }
  }
  std::string combined = zelk::py::lower(zelk::py::join(contents, "\n"));
  const auto has_marker = [&](const std::vector<std::string>& markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](const std::string& marker) { return combined.find(marker) != std::string::npos; });
  };
  if (has_marker(MEM0_JSON_CONTRACT.legacy_fact_markers)) return MEM0_JSON_CONTRACT.facts_key;
  if (has_marker(MEM0_JSON_CONTRACT.legacy_memory_markers)) return MEM0_JSON_CONTRACT.memory_key;
  return std::nullopt;
}

// ---- JSON candidates ----

std::pair<bool, Value> attempt_json_parse(std::string_view text) {
  try {
    return {true, Value::from_json(zelk::py::loads(text))};
  } catch (const zelk::JsonDecodeError&) {
    return {false, nullptr};
  }
}

JsonAttempt try_parse_fenced_json_block(std::string_view normalized_text) {
  if (!normalized_text.starts_with("```")) return std::nullopt;
  std::vector<std::string> lines = zelk::py::splitlines(normalized_text);
  if (lines.size() < JSON_EXTRACTION.min_fenced_code_block_lines || zelk::py::strip(lines.back()) != "```") {
    return std::nullopt;
  }
  std::vector<std::string> inner(lines.begin() + 1, lines.end() - 1);
  std::string body = zelk::py::strip(zelk::py::join(inner, "\n"));
  if (zelk::py::lower(body).starts_with(JSON_EXTRACTION.fenced_json_language_prefix)) {
    body = zelk::py::strip(std::string_view(body).substr(JSON_EXTRACTION.fenced_json_language_prefix.size()));
  }
  auto [ok, value] = attempt_json_parse(body);
  if (!ok) return std::nullopt;
  return value;
}

JsonAttempt try_parse_outer_bracket_json(std::string_view normalized_text, char open_ch, char close_ch) {
  std::size_t start = normalized_text.find(open_ch);
  std::size_t end = normalized_text.rfind(close_ch);
  if (start == std::string_view::npos || end == std::string_view::npos || end <= start) return std::nullopt;
  auto [ok, value] = attempt_json_parse(normalized_text.substr(start, end - start + 1));
  if (!ok) return std::nullopt;
  return value;
}

Value extract_json_candidate(std::string_view text) {
  std::string trimmed = zelk::py::strip(text);
  if (trimmed.empty()) return nullptr;
  if (auto [ok, value] = attempt_json_parse(trimmed); ok) return value;
  if (JsonAttempt fenced = try_parse_fenced_json_block(trimmed)) return *fenced;
  if (JsonAttempt object = try_parse_outer_bracket_json(trimmed, '{', '}')) return *object;
  if (JsonAttempt array = try_parse_outer_bracket_json(trimmed, '[', ']')) return *array;
  return nullptr;
}

// ---- model output ----

Value extract_structured_output_from_lm_output(const Value& lm_output) {
  if (lm_output.is_map()) return lm_output;
  return read_member(lm_output, [](const zelk_inference::LMOutputMembers& m) { return m.structured_output(); });
}

std::string extract_text_value_from_lm_output(const Value& lm_output) {
  if (lm_output.is_string()) return lm_output.as_string();
  if (lm_output.is_map()) return dumps_value(lm_output, false);
  Value text = read_member(lm_output, [](const zelk_inference::LMOutputMembers& m) { return m.text(); });
  if (text.is_string()) return text.as_string();
  Value texts = read_member(lm_output, [](const zelk_inference::LMOutputMembers& m) { return m.texts(); });
  if (texts.is_list()) {
    std::vector<std::string> parts;
    for (const Value& item : texts.as_list()) {
      if (item.is_string()) parts.push_back(item.as_string());
    }
    std::string joined = zelk::py::join(parts, "\n");
    if (!joined.empty()) return joined;
  }
  return zelk::py::str(lm_output);
}

std::string normalize_structured_output(const Value& structured_output) {
  if (auto record = structured_output.object_as<zelk_inference::ModelDump>()) {
    return dumps_value(record->model_dump(), false);
  }
  if (structured_output.is_map()) return dumps_value(structured_output, false);
  return dumps_value(structured_output, true);
}

std::optional<ValueList> first_list_payload(const ValueMap& parsed_payload, const std::vector<std::string>& alias_keys) {
  for (const std::string& key : alias_keys) {
    const Value* entry = parsed_payload.find(key);
    if (entry != nullptr && entry->is_list()) return entry->as_list();
  }
  return std::nullopt;
}

Value normalize_mem0_dict_payload(const ValueMap& parsed_payload, const std::string& contract_key) {
  if (parsed_payload.contains(contract_key)) return parsed_payload;
  if (contract_key == MEM0_JSON_CONTRACT.facts_key) {
    if (auto list = first_list_payload(parsed_payload, MEM0_JSON_CONTRACT.list_alias_keys)) {
      return ValueMap{{MEM0_JSON_CONTRACT.facts_key, std::move(*list)}};
    }
  } else if (contract_key == MEM0_JSON_CONTRACT.memory_key) {
    std::vector<std::string> aliases = MEM0_JSON_CONTRACT.list_alias_keys;
    aliases.insert(aliases.end(), MEM0_JSON_CONTRACT.memory_list_alias_keys.begin(),
                   MEM0_JSON_CONTRACT.memory_list_alias_keys.end());
    if (auto list = first_list_payload(parsed_payload, aliases)) {
      return ValueMap{{MEM0_JSON_CONTRACT.memory_key, std::move(*list)}};
    }
  }
  return parsed_payload;
}

Value normalize_mem0_non_dict_payload(const Value& parsed_payload, const std::string& contract_key) {
  if (parsed_payload.is_list()) return ValueMap{{contract_key, parsed_payload}};
  if (contract_key == MEM0_JSON_CONTRACT.facts_key) {
    if (is_none_or_empty_text(parsed_payload)) return ValueMap{{contract_key, ValueList{}}};
    return ValueMap{{contract_key, ValueList{zelk::py::str(parsed_payload)}}};
  }
  if (contract_key == MEM0_JSON_CONTRACT.memory_key) {
    if (is_none_or_empty_text(parsed_payload)) return ValueMap{{contract_key, ValueList{}}};
    return ValueMap{{contract_key, ValueList{parsed_payload}}};
  }
  return parsed_payload;
}

Value normalize_mem0_payload(const Value& parsed_payload, const ContractKey& contract_key) {
  if (!contract_key) return parsed_payload;
  if (parsed_payload.is_map()) return normalize_mem0_dict_payload(parsed_payload.as_map(), *contract_key);
  return normalize_mem0_non_dict_payload(parsed_payload, *contract_key);
}

std::string extract_text_from_lm_output(const Value& lm_output, const Value& messages, const Value& response_format,
                                        const ContractKey& configured_contract) {
  Value output = lm_output;
  if (auto response = lm_output.object_as<llm::MemoryLLMResponse>()) output = response->output;
  bool has_messages = messages.is_list() && !messages.as_list().empty();
  ContractKey contract = detect_mem0_json_contract(has_messages ? messages : Value(ValueList{}), response_format,
                                                   configured_contract ? Value(*configured_contract) : Value());
  Value structured = extract_structured_output_from_lm_output(output);
  if (!structured.is_null()) return normalize_structured_output(normalize_mem0_payload(structured, contract));
  std::string text = extract_text_value_from_lm_output(output);
  Value parsed = extract_json_candidate(text);
  if (parsed.is_null()) return text;
  return normalize_structured_output(normalize_mem0_payload(parsed, contract));
}

// ---- messages and the invoker call ----

Value stringify_message_content(const Value& content) {
  if (content.is_list() || content.is_string()) return content;
  if (content.is_map()) return dumps_value(content, true);
  if (content.is_null()) return "";
  return zelk::py::str(content);
}

zelk_inference::Message build_zelk_message(const std::string& role, const Value& content, const Value& metadata) {
  Value normalized = stringify_message_content(content);
  std::vector<zelk_inference::ContentPart> parts;
  if (normalized.is_string()) {
    parts.emplace_back(normalized.as_string());
  } else {
    for (const Value& item : normalized.as_list()) parts.push_back(content_part(item));
  }
  zelk::Json meta = metadata.is_map() ? metadata.to_json() : zelk::Json::object();
  if (role == MESSAGE_ROLES.system) return zelk_inference::Message::system(std::move(parts), std::move(meta));
  if (role == MESSAGE_ROLES.assistant) return zelk_inference::Message::assistant(std::move(parts), std::move(meta));
  return zelk_inference::Message::user(std::move(parts), std::move(meta));
}

std::vector<zelk_inference::Message> to_zelk_messages(const Value& messages) {
  std::vector<zelk_inference::Message> converted;
  if (!messages.is_list()) return converted;
  for (const Value& item : messages.as_list()) {
    if (!item.is_map()) continue;
    const ValueMap& message = item.as_map();
    const Value* role_entry = message.find("role");
    Value role = role_entry != nullptr && zelk::py::truthy(*role_entry) ? *role_entry : Value(MESSAGE_ROLES.user);
    const Value* metadata = message.find("metadata");
    const Value* content = message.find("content");
    converted.push_back(build_zelk_message(zelk::py::lower(zelk::py::str(role)), content ? *content : Value(),
                                           metadata != nullptr && metadata->is_map() ? *metadata : Value()));
  }
  return converted;
}

bool is_legacy_positional_invoke_error(const std::exception& error) {
  std::string_view text = error.what();
  return std::any_of(LEGACY_INVOKE.positional_error_fragments.begin(), LEGACY_INVOKE.positional_error_fragments.end(),
                     [&](const std::string& fragment) { return text.find(fragment) != std::string_view::npos; });
}

Value run_awaitable_sync(aio::Task<Value> awaitable) {
  // Either way the awaitable runs on the background loop; a loop running on this thread stays
  // blocked meanwhile and is never used for it.
  bool loop_running_here = false;
  try {
    loop_running_here = zelk::aio::current_loop().is_running();
  } catch (const zelk::RuntimeError&) {
    loop_running_here = false;
  }
  if (loop_running_here) return run_awaitable_on_background_loop(std::move(awaitable));
  return sdk::run_awaitable_sync(std::move(awaitable));
}

zelk_inference::InvokeResult call_lm_invoker(const Value& lm_invoker, std::vector<zelk_inference::Message> payload,
                                             const ValueMap& invoke_kwargs) {
  auto invoker = lm_invoker.object_as<zelk_inference::SupportsKeywordLMInvoke>();
  if (!invoker) throw zelk::ValueError("lm_invoker must expose a callable 'invoke' method");
  std::optional<zelk_inference::InvokeResult> result;
  try {
    result.emplace(invoker->call_invoke(payload, invoke_kwargs, zelk_inference::InputPassing::BY_NAME));
  } catch (const zelk::TypeError& error) {
    if (!is_legacy_positional_invoke_error(error)) throw;
  }
  if (!result) result.emplace(invoker->call_invoke(std::move(payload), invoke_kwargs, zelk_inference::InputPassing::POSITIONAL));
  return std::move(*result);
}

Value invoke_lm_invoker(const Value& lm_invoker, std::vector<zelk_inference::Message> payload,
                        const ValueMap& invoke_kwargs) {
  zelk_inference::InvokeResult result = call_lm_invoker(lm_invoker, std::move(payload), invoke_kwargs);
  if (auto* task = std::get_if<aio::Task<Value>>(&result)) return run_awaitable_sync(std::move(*task));
  return std::get<Value>(std::move(result));
}

bool is_library_lm_invoker(const Value& lm_invoker) {
  if (!lm_invoker.is_object() || !lm_invoker.as_object()) return false;
  const zelk::RuntimeObject& object = *lm_invoker.as_object();
  return typeid(object) == typeid(zelk_inference::OpenAILMInvoker);
}

}  // namespace detail

// ---- configuration and adapter ----

namespace {

using zelk::Value;
using zelk::ValueMap;

Value invoker_identity(const Value& invoker, bool id) {
  auto identity = invoker.object_as<zelk_inference::ModelIdentity>();
  if (!identity) return nullptr;
  return id ? identity->model_id() : identity->model_name();
}

ValueMap copied_map(const Value& value, const char* name) {
  if (value.is_null()) return {};
  if (!value.is_map()) throw zelk::TypeError(std::string(name) + " must be a mapping, not " + value.type_name());
  return value.as_map();
}

}  // namespace

ZelkInferenceLlmConfig::ZelkInferenceLlmConfig(ZelkInferenceLlmConfigArgs args) {
  Value label = args.model;
  if (!zelk::py::truthy(label)) label = invoker_identity(args.lm_invoker, true);
  if (!zelk::py::truthy(label)) label = invoker_identity(args.lm_invoker, false);
  set_field("model", zelk::py::truthy(label) ? label : Value(detail::ADAPTER_DEFAULTS.model_name));
  set_field("temperature", args.temperature);
  set_field("api_key", args.api_key);
  set_field("max_tokens", args.max_tokens);
  set_field("top_p", args.top_p);
  set_field("top_k", args.top_k);
  set_field("enable_vision", args.enable_vision);
  set_field("vision_details", args.vision_details);
  set_field("http_client_proxies", args.http_client_proxies);
  lm_invoker = std::move(args.lm_invoker);
  lm_component = std::move(args.lm_component);
  invoke_kwargs = copied_map(args.invoke_kwargs, "invoke_kwargs");
  mem0_json_contract = detail::normalize_mem0_json_contract_key(args.mem0_json_contract);
}

std::shared_ptr<ZelkInferenceLlmConfig> ZelkInferenceLlmConfig::from_map(const ValueMap& kwargs) {
  ZelkInferenceLlmConfigArgs args;
  const std::pair<const char*, Value*> fields[] = {
      {"lm_invoker", &args.lm_invoker},       {"lm_component", &args.lm_component},
      {"model", &args.model},                 {"temperature", &args.temperature},
      {"api_key", &args.api_key},             {"max_tokens", &args.max_tokens},
      {"top_p", &args.top_p},                 {"top_k", &args.top_k},
      {"enable_vision", &args.enable_vision}, {"vision_details", &args.vision_details},
      {"http_client_proxies", &args.http_client_proxies}, {"invoke_kwargs", &args.invoke_kwargs},
      {"mem0_json_contract", &args.mem0_json_contract}};
  for (const auto& entry : kwargs) {
    const std::string& name = entry.first;
    auto field = std::find_if(std::begin(fields), std::end(fields), [&](const auto& f) { return name == f.first; });
    if (field == std::end(fields)) {
      throw zelk::TypeError("ZelkInferenceLlmConfig.__init__() got an unexpected keyword argument " +
                            zelk::py::repr(name));
    }
    *field->second = entry.second;
  }
  return std::make_shared<ZelkInferenceLlmConfig>(std::move(args));
}

zelk::mem0::LlmConfigClassPtr ZelkInferenceLlmConfig::config_class() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& cls = *new zelk::mem0::LlmConfigClassPtr(std::make_shared<const zelk::mem0::LlmConfigClass>(
      zelk::mem0::LlmConfigClass{"ZelkInferenceLlmConfig", [](const ValueMap& fields) {
                                   return std::shared_ptr<zelk::mem0::BaseLlmConfig>(from_map(fields));
                                 }}));
  return cls;
}

std::optional<Value> ZelkInferenceLlmConfig::runtime_link(std::string_view name) const {
  if (name == "lm_invoker") return lm_invoker;
  if (name == "lm_component") return lm_component;
  return std::nullopt;
}

Mem0ZelkInferenceLLM::Mem0ZelkInferenceLLM(std::shared_ptr<zelk::mem0::BaseLlmConfig> config)
    : zelk::mem0::LLMBase(std::move(config)) {
  auto own = std::dynamic_pointer_cast<ZelkInferenceLlmConfig>(this->config());
  if (!own) return;
  lm_invoker_ = own->lm_invoker;
  lm_component_ = own->lm_component;
  invoke_kwargs_ = own->invoke_kwargs;
  mem0_json_contract_ =
      own->mem0_json_contract ? detail::normalize_mem0_json_contract_key(Value(*own->mem0_json_contract)) : std::nullopt;
}

void Mem0ZelkInferenceLLM::_validate_config() {
  auto own = std::dynamic_pointer_cast<ZelkInferenceLlmConfig>(config());
  validate_registered_lm_config(own ? own->lm_invoker : Value(), own ? own->lm_component : Value());
}

std::optional<Value> Mem0ZelkInferenceLLM::runtime_link(std::string_view name) const {
  if (name == "lm_invoker") return lm_invoker_;
  if (name == "lm_component") return lm_component_;
  return zelk::mem0::LLMBase::runtime_link(name);
}

namespace {

// What one engine call needs of the adapter, held by value: the call may outlive the adapter's
// caller.
struct ModelRoute {
  Value lm_invoker;
  Value lm_component;
  ValueMap invoke_kwargs;
  std::optional<std::string> mem0_json_contract;
};

std::string generate_with(const ModelRoute& route, const Value& messages, const GenerateResponseOptions& options) {
  Value output;
  if (!route.lm_component.is_null()) {
    const Value component = route.lm_component;
    output = use_mem0_response_schema(component, [&] {
      return invoke_lm_component({.lm_component = component,
                                  .messages = messages,
                                  .response_format = options.response_format,
                                  .tools = options.tools,
                                  .tool_choice = options.tool_choice,
                                  .runtime_kwargs = Value(options.kwargs)});
    });
  } else {
    if (route.lm_invoker.is_null())
      throw zelk::ValueError("lm_invoker is required when lm_component is not configured");
    output = detail::invoke_lm_invoker(route.lm_invoker, detail::to_zelk_messages(messages), route.invoke_kwargs);
  }
  return detail::extract_text_from_lm_output(output, messages, options.response_format, route.mem0_json_contract);
}

// The library's own invoker, awaited on the caller's loop.
aio::Task<std::string> generate_on_loop(ModelRoute route, Value messages, GenerateResponseOptions options) {
  zelk_inference::InvokeResult result =
      detail::call_lm_invoker(route.lm_invoker, detail::to_zelk_messages(messages), route.invoke_kwargs);
  Value output;
  if (auto* task = std::get_if<aio::Task<Value>>(&result)) {
    output = co_await std::move(*task);
  } else {
    output = std::get<Value>(std::move(result));
  }
  co_return detail::extract_text_from_lm_output(output, messages, options.response_format, route.mem0_json_contract);
}

}  // namespace

aio::Task<std::string> Mem0ZelkInferenceLLM::generate_response(zelk::Json messages,
                                                               std::optional<zelk::Json> response_format,
                                                               std::optional<zelk::Json> tools,
                                                               std::string tool_choice) {
  GenerateResponseOptions options{.response_format = response_format ? Value::from_json(*response_format) : Value(),
                                  .tools = tools ? Value::from_json(*tools) : Value(),
                                  .tool_choice = Value(std::move(tool_choice))};
  ModelRoute route{lm_invoker_, lm_component_, invoke_kwargs_, mem0_json_contract_};
  if (route.lm_component.is_null() && detail::is_library_lm_invoker(route.lm_invoker))
    return generate_on_loop(std::move(route), Value::from_json(messages), std::move(options));
  // A host's invoker or component is called from a worker thread, as synchronous code, and its
  // awaitable answer runs on the background loop: where it runs is what it may observe.
  return aio::to_thread([route = std::move(route), messages = Value::from_json(messages),
                         options = std::move(options)] { return generate_with(route, messages, options); });
}

std::string Mem0ZelkInferenceLLM::generate(Value messages, GenerateResponseOptions options) {
  return generate_with({lm_invoker_, lm_component_, invoke_kwargs_, mem0_json_contract_}, messages, options);
}

void register_mem0_zelk_inference_llm_class() {
  zelk::mem0::register_class(zelk::mem0::ProviderClass{
      .path = std::string(MEM0_ZELK_INFERENCE_LLM_CLASS_PATH),
      .llm = [](std::shared_ptr<zelk::mem0::BaseLlmConfig> config) -> std::shared_ptr<zelk::mem0::LLMBase> {
        return std::make_shared<Mem0ZelkInferenceLLM>(std::move(config));
      }});
}

namespace {

// The class is known to the engine's loader as soon as the library is loaded.
const bool llm_class_registered = (register_mem0_zelk_inference_llm_class(), true);

}  // namespace

}  // namespace zelk_memory::clients::mem0::sdk
