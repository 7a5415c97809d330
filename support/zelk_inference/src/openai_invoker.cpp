// The OpenAI-compatible invokers: identity, and the chat call of the LM invoker.
#include <zelk_inference/openai_invoker.hpp>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include "openai_transport.hpp"

namespace zelk_inference {

namespace {

zelk::Json attachment_part(const Attachment& attachment) {
  const std::string& data = attachment.data_or_url;
  bool is_url = data.starts_with("http://") || data.starts_with("https://") || data.starts_with("data:");
  std::string url = is_url ? data : "data:" + attachment.mime_type + ";base64," + data;
  return zelk::Json{{"type", "image_url"}, {"image_url", {{"url", url}}}};
}

zelk::Json wire_message(const Message& message) {
  zelk::Json content;
  if (message.contents.size() == 1 && std::holds_alternative<std::string>(message.contents.front())) {
    content = std::get<std::string>(message.contents.front());
  } else {
    content = zelk::Json::array();
    for (const ContentPart& part : message.contents) {
      if (const auto* text = std::get_if<std::string>(&part)) {
        content.push_back(zelk::Json{{"type", "text"}, {"text", *text}});
      } else {
        content.push_back(attachment_part(std::get<Attachment>(part)));
      }
    }
  }
  return zelk::Json{{"role", message.role}, {"content", std::move(content)}};
}

// A JSON-schema name may hold letters, digits, "_" and "-", at most 64 of them.
std::string schema_name(const zelk::Json& schema) {
  std::string name;
  if (schema.is_object() && schema.contains("title") && schema["title"].is_string()) {
    for (char c : schema["title"].get<std::string>()) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (ok && name.size() < 64) name += c;
    }
  }
  return name.empty() ? "response" : name;
}

LMOutput output_of(const zelk::Json& answer, bool structured) {
  const zelk::Json* message = nullptr;
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() &&
      !answer["choices"].empty() && answer["choices"][0].is_object() && answer["choices"][0].contains("message") &&
      answer["choices"][0]["message"].is_object()) {
    message = &answer["choices"][0]["message"];
  }
  if (message == nullptr) throw zelk::ValueError("OpenAI chat answer has no message");
  std::string text;
  if (message->contains("content") && (*message)["content"].is_string()) {
    text = (*message)["content"].get<std::string>();
  } else if (message->contains("refusal") && (*message)["refusal"].is_string()) {
    text = (*message)["refusal"].get<std::string>();
  }
  std::string finish_reason;
  const zelk::Json& choice = answer["choices"][0];
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
    finish_reason = choice["finish_reason"].get<std::string>();
  }
  zelk::Value parsed;
  if (structured) {
    try {
      parsed = zelk::Value::from_json(zelk::py::loads(text));
    } catch (const zelk::JsonDecodeError&) {
      parsed = nullptr;  // the caller still has the text
    }
  }
  return LMOutput(std::move(text), std::move(parsed), std::move(finish_reason));
}

zelk::aio::Task<LMOutput> read_answer(zelk::aio::Task<zelk::Json> request, bool structured) {
  zelk::Json answer = co_await std::move(request);
  co_return output_of(answer, structured);
}

}  // namespace

OpenAILMInvoker::OpenAILMInvoker(OpenAIInvokerOptions options) : OpenAIInvokerSettings(std::move(options)) {}
std::string OpenAILMInvoker::type_name() const { return "OpenAILMInvoker"; }
zelk::Value OpenAILMInvoker::model_id() const { return "openai/" + OpenAIInvokerSettings::model_name(); }
zelk::Value OpenAILMInvoker::model_name() const { return OpenAIInvokerSettings::model_name(); }

zelk::aio::Task<LMOutput> OpenAILMInvoker::invoke(std::vector<Message> messages, LMInvokeOptions options) {
  zelk::Json body = zelk::Json::object();
  body["model"] = OpenAIInvokerSettings::model_name();
  zelk::Json wire = zelk::Json::array();
  for (const Message& message : messages) wire.push_back(wire_message(message));
  body["messages"] = std::move(wire);
  detail::write_hyperparameters(body, default_hyperparameters());
  detail::write_hyperparameters(body, options.hyperparameters);
  ResponseSchema schema = response_schema();
  if (schema) {
    body["response_format"] = zelk::Json{
        {"type", "json_schema"}, {"json_schema", {{"name", schema_name(*schema)}, {"schema", *schema}}}};
  }
  co_return co_await read_answer(detail::post_json(*this, transport(), "chat/completions", std::move(body)),
                                 schema != nullptr);
}

OpenAIEMInvoker::OpenAIEMInvoker(OpenAIInvokerOptions options) : OpenAIInvokerSettings(std::move(options)) {}
std::string OpenAIEMInvoker::type_name() const { return "OpenAIEMInvoker"; }
zelk::Value OpenAIEMInvoker::model_id() const { return "openai/" + OpenAIInvokerSettings::model_name(); }
zelk::Value OpenAIEMInvoker::model_name() const { return OpenAIInvokerSettings::model_name(); }

}  // namespace zelk_inference
