// The OpenAI-compatible model stand-in refuses what the real API refuses and answers in its
// shapes: one table of requests with the status, parameter and code each must get, one of what
// each model takes and answers, then the answers whose shape matters (base64 embeddings,
// streams, refusals, several choices).
#include <gtest/gtest.h>

#include <cstring>

#include <zelk_testing/openai_model_server.hpp>

#include "fixture.hpp"

namespace {

using standins_test::Answer;
using standins_test::RawClient;
using zelk::Json;
using zelk::testing::OpenAIModelServer;

constexpr const char* kEmbedder = "text-embedding-3-small";

class OpenAIStandIn : public ::testing::Test {
 protected:
  Answer post(const std::string& path, const Json& body) { return api_.json("POST", path, body); }
  static Json chat(Json extra = Json::object()) {
    Json body = {{"model", "gpt-4o-mini"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
  }

  OpenAIModelServer models_;
  RawClient api_{models_.base_url(), {{"Authorization", "Bearer test-key"}}};
};

TEST_F(OpenAIStandIn, RefusesWhatTheRealApiRefuses) {
  models_.set_chat_responder([](const Json&) { return Json{{"role", "assistant"}, {"content", "ok"}}; });
  const Json tool = {{"type", "function"}, {"function", {{"name", "lookup"}, {"parameters", Json::object()}}}};
  struct Case {
    const char* what;
    std::string path;
    Json body;
    Json param;  // null for a success, or when the real API names none (as for '$.input')
    Json code = nullptr;
    int status = 400;
  };
  const std::vector<Case> cases = {
      {"empty text", "embeddings", {{"model", kEmbedder}, {"input", ""}}, nullptr},
      {"empty text in a list", "embeddings", {{"model", kEmbedder}, {"input", {"tea", ""}}}, nullptr},
      {"2049 texts", "embeddings", {{"model", kEmbedder}, {"input", std::vector<std::string>(2049, "tea")}}, nullptr},
      {"2048 texts", "embeddings", {{"model", kEmbedder}, {"input", std::vector<std::string>(2048, "tea")}, {"dimensions", 8}},
       nullptr, nullptr, 200},
      {"unknown embedding parameter", "embeddings", {{"model", kEmbedder}, {"input", "tea"}, {"dims", 3}}, nullptr},
      {"unknown encoding", "embeddings", {{"model", kEmbedder}, {"input", "tea"}, {"encoding_format", "int8"}}, "encoding_format",
       "invalid_value"},
      {"misspelt parameter", "chat/completions", chat({{"temprature", 0.2}}), nullptr},
      {"temperature too high", "chat/completions", chat({{"temperature", 5}}), "temperature", "decimal_above_max_value"},
      {"temperature as text", "chat/completions", chat({{"temperature", "hot"}}), "temperature", "invalid_type"},
      {"no tokens", "chat/completions", chat({{"max_tokens", 0}}), "max_tokens", "integer_below_min_value"},
      {"n as text", "chat/completions", chat({{"n", "2"}}), "n", "invalid_type"},
      {"top_p above 1", "chat/completions", chat({{"top_p", 1.5}}), "top_p", "decimal_above_max_value"},
      {"five stops", "chat/completions", chat({{"stop", {"a", "b", "c", "d", "e"}}}), "stop", "invalid_type"},
      {"message without role", "chat/completions", chat({{"messages", {{{"content", "hi"}}}}}), "messages[0].role",
       "missing_required_parameter"},
      {"robot role", "chat/completions", chat({{"messages", {{{"role", "robot"}, {"content", "hi"}}}}}), "messages[0].role",
       "invalid_value"},
      {"user without content", "chat/completions",
       chat({{"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}}}}}), "messages[1].content",
       "missing_required_parameter"},
      {"tool message without id", "chat/completions",
       chat({{"messages", {{{"role", "user"}, {"content", "q"}}, {{"role", "tool"}, {"content", "r"}}}}}),
       "messages[1].tool_call_id", "missing_required_parameter"},
      {"tool without function", "chat/completions", chat({{"tools", {{{"type", "function"}}}}}), "tools[0].function",
       "missing_required_parameter"},
      {"tool of another type", "chat/completions", chat({{"tools", {{{"type", "search"}, {"function", tool["function"]}}}}}),
       "tools[0].type", "invalid_value"},
      {"tool without a name", "chat/completions", chat({{"tools", {{{"type", "function"}, {"function", Json::object()}}}}}),
       "tools[0].function.name", "missing_required_parameter"},
      {"tool_choice without tools", "chat/completions", chat({{"tool_choice", "auto"}}), "tool_choice"},
      {"stream_options without stream", "chat/completions", chat({{"stream_options", {{"include_usage", true}}}}),
       "stream_options"},
      {"logprobs (not emulated)", "chat/completions", chat({{"logprobs", true}}), "logprobs"},
      {"well-formed", "chat/completions",
       chat({{"temperature", 0}, {"top_p", 1}, {"max_tokens", nullptr}, {"n", 1}, {"tools", Json::array({tool})}, {"tool_choice", "auto"},
             {"stop", {"\n"}}, {"seed", 7}, {"user", "u"}}),
       nullptr, nullptr, 200},
  };
  for (const Case& c : cases) {
    Answer answer = post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.text;
    if (c.status != 400) continue;
    const Json& error = answer.body["error"];
    EXPECT_EQ(error["type"], "invalid_request_error") << c.what;
    EXPECT_EQ(error["param"], c.param) << c.what << ": " << answer.text;
    EXPECT_EQ(error["code"], c.code) << c.what << ": " << answer.text;
    EXPECT_TRUE(error.contains("message")) << c.what;
  }
  EXPECT_EQ(post("chat/completions", chat({{"temprature", 0.2}})).body["error"]["message"],
            "Unrecognized request argument supplied: temprature");
  EXPECT_EQ(post("chat/completions", chat({{"temperature", 5}})).body["error"]["message"],
            "Invalid 'temperature': decimal above maximum value. Expected a value <= 2, but got 5 instead.");
}

// What an answer shows of itself: the length of each vector, or the first choice's content
// (read as JSON where it is), tool calls (arguments read as JSON) and finish reason.
Json summary(const Json& answer) {
  if (answer.value("object", "") == "list") {
    Json lengths = Json::array();
    for (const Json& item : answer["data"]) lengths.push_back(item["embedding"].size());
    return lengths;
  }
  const Json& choice = answer["choices"][0];
  Json content = choice["message"]["content"];
  if (content.is_string()) content = Json::parse(content.get<std::string>(), nullptr, false);
  Json calls = Json::array();
  for (const Json& call : choice["message"].value("tool_calls", Json::array())) {
    calls.push_back({{"name", call["function"]["name"]}, {"arguments", Json::parse(call["function"]["arguments"].get<std::string>())}});
  }
  return {{"content", content}, {"tool_calls", calls}, {"finish_reason", choice["finish_reason"]}};
}

TEST_F(OpenAIStandIn, AnswersEachModelAsTheRealApiDoes) {
  // The model says the same whatever it is asked; strict schemas and forced tool calls shape it.
  models_.set_chat_responder([](const Json&) {
    return Json{{"role", "assistant"}, {"content", R"({"facts": ["likes tea"], "query": "green tea", "extra": 1})"}};
  });
  auto embed = [](const char* model, Json extra = Json::object()) {
    Json body = {{"model", model}, {"input", "green tea"}};
    for (const auto& [key, value] : extra.items()) body[key] = value;
    return body;
  };
  auto ask = [](const char* model, Json extra = Json::object()) {
    Json body = chat(std::move(extra));
    body["model"] = model;
    return body;
  };
  auto object = [](Json properties) {
    Json required = Json::array();
    for (const auto& [name, property] : properties.items()) required.push_back(name);
    return Json{{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}};
  };
  auto strict = [](Json schema) {
    return Json{{"type", "json_schema"}, {"json_schema", {{"name", "answer"}, {"strict", true}, {"schema", std::move(schema)}}}};
  };
  auto tool = [](const char* name, Json parameters) {
    return Json{{"type", "function"}, {"function", {{"name", name}, {"parameters", std::move(parameters)}}}};
  };
  const Json lookup = tool("lookup", object({{"query", {{"type", "string"}}}}));
  const Json remember = tool("remember", object({{"facts", {{"type", "array"}, {"items", {{"type", "string"}}}}}}));
  const std::string over_8192(8193 * 4, 'a');  // 8193 tokens at four bytes each
  const std::vector<std::string> over_300000(38, std::string(8000 * 4, 'a'));  // 38 inputs of 8000 tokens

  struct Case {
    const char* what;
    std::string path;
    Json body;
    int status;
    Json expected;  // the answer's summary, or the error's {"param", "code"} (and "message" when checked)
  };
  const auto error = [](Json param, Json code, Json message = nullptr) {
    Json e = {{"param", std::move(param)}, {"code", std::move(code)}};
    if (!message.is_null()) e["message"] = std::move(message);
    return e;
  };
  const std::vector<Case> cases = {
      {"unknown embedding model", "embeddings", embed("text-embedding-4"), 404,
       error(nullptr, "model_not_found", "The model `text-embedding-4` does not exist or you do not have access to it.")},
      {"unknown chat model", "chat/completions", ask("gpt-0"), 404, error(nullptr, "model_not_found")},
      {"chat model asked for embeddings", "embeddings", embed("gpt-4o-mini"), 400,
       error(nullptr, nullptr, "You are not allowed to generate embeddings from this model")},
      {"embedding model asked to chat", "chat/completions", ask(kEmbedder), 404, error("model", nullptr)},
      {"3-small without dimensions", "embeddings", embed(kEmbedder), 200, {1536}},
      {"3-large without dimensions", "embeddings", embed("text-embedding-3-large"), 200, {3072}},
      {"ada-002 without dimensions", "embeddings", embed("text-embedding-ada-002"), 200, {1536}},
      {"ada-002 with dimensions", "embeddings", embed("text-embedding-ada-002", {{"dimensions", 1536}}), 400,
       error(nullptr, nullptr, "This model does not support specifying dimensions.")},
      {"3-small above its size", "embeddings", embed(kEmbedder, {{"dimensions", 1537}}), 400,
       error("dimensions", "integer_above_max_value")},
      {"3-large above its size", "embeddings", embed("text-embedding-3-large", {{"dimensions", 3073}}), 400,
       error("dimensions", "integer_above_max_value")},
      {"a text over 8192 tokens", "embeddings", embed(kEmbedder, {{"input", {"tea", over_8192}}}), 400,
       error(nullptr, nullptr,
             "This model's maximum context length is 8192 tokens, however you requested 8193 tokens (8193 in your prompt; 0 "
             "for the completion). Please reduce your prompt; or completion length.")},
      {"texts over 300000 tokens together", "embeddings", embed(kEmbedder, {{"input", over_300000}}), 400,
       error(nullptr, "max_tokens_per_request", "Requested 304000 tokens, max 300000 tokens per request")},
      {"messages over the context window", "chat/completions",
       ask("gpt-4", {{"messages", {{{"role", "user"}, {"content", over_8192}}}}}), 400,
       error("messages", "context_length_exceeded")},
      {"max_tokens to a reasoning model", "chat/completions", ask("o3-mini", {{"max_tokens", 100}}), 400,
       error("max_tokens", "unsupported_parameter",
             "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.")},
      {"max_tokens to gpt-5-nano", "chat/completions", ask("gpt-5-nano", {{"max_tokens", 100}}), 400,
       error("max_tokens", "unsupported_parameter")},
      {"a temperature to a reasoning model", "chat/completions", ask("gpt-5-nano", {{"temperature", 0.1}}), 400,
       error("temperature", "unsupported_value",
             "Unsupported value: 'temperature' does not support 0.1 with this model. Only the default (1) value is supported.")},
      {"top_p to a reasoning model", "chat/completions", ask("o4-mini", {{"top_p", 0.5}}), 400,
       error("top_p", "unsupported_parameter")},
      {"a strict schema the reply does not follow", "chat/completions",
       ask("gpt-4o-mini", {{"response_format", strict(object({{"answer", {{"type", "string"}}}, {"score", {{"type", "integer"}}}}))}}),
       200, {{"content", {{"answer", ""}, {"score", 0}}}, {"tool_calls", Json::array()}, {"finish_reason", "stop"}}},
      {"a strict schema the reply partly follows", "chat/completions",
       ask("gpt-4o-mini", {{"response_format", strict(object({{"query", {{"type", "string"}}}, {"tags", {{"type", "array"}}}}))}}),
       200, {{"content", {{"query", "green tea"}, {"tags", Json::array()}}}, {"tool_calls", Json::array()}, {"finish_reason", "stop"}}},
      {"a tool call required", "chat/completions",
       ask("gpt-4o-mini", {{"tools", {lookup, remember}}, {"tool_choice", "required"}}), 200,
       {{"content", nullptr},
        {"tool_calls", {{{"name", "lookup"}, {"arguments", {{"query", "green tea"}}}}}},
        {"finish_reason", "tool_calls"}}},
      {"a named function", "chat/completions",
       ask("gpt-4o-mini", {{"tools", {lookup, remember}}, {"tool_choice", {{"type", "function"}, {"function", {{"name", "remember"}}}}}}),
       200,
       {{"content", nullptr},
        {"tool_calls", {{{"name", "remember"}, {"arguments", {{"facts", {"likes tea"}}}}}}},
        {"finish_reason", "tool_calls"}}},
  };
  for (const Case& c : cases) {
    Answer answer = post(c.path, c.body);
    ASSERT_EQ(answer.status, c.status) << c.what << ": " << answer.text.substr(0, 500);
    if (c.status == 200) {
      EXPECT_EQ(summary(answer.body), c.expected) << c.what;
      continue;
    }
    const Json& e = answer.body["error"];
    EXPECT_EQ(e.size(), 4u) << c.what << ": " << answer.text;
    EXPECT_EQ(e["param"], c.expected["param"]) << c.what << ": " << answer.text;
    EXPECT_EQ(e["code"], c.expected["code"]) << c.what << ": " << answer.text;
    if (c.expected.contains("message")) EXPECT_EQ(e["message"], c.expected["message"]) << c.what;
  }

  // The limits themselves are allowed, and so is what a reasoning model takes instead.
  for (const auto& [path, body] : std::vector<std::pair<std::string, Json>>{
           {"embeddings", embed("text-embedding-3-large", {{"dimensions", 3072}})},
           {"embeddings", embed(kEmbedder, {{"input", std::string(8192 * 4, 'a')}})},
           {"chat/completions", ask("gpt-5-nano", {{"max_completion_tokens", 100}, {"temperature", 1}})},
           {"chat/completions", ask("gpt-4o-mini", {{"tools", {lookup}}, {"tool_choice", "auto"}})}}) {
    Answer answer = post(path, body);
    EXPECT_EQ(answer.status, 200) << body.dump().substr(0, 200) << ": " << answer.text.substr(0, 300);
  }
  EXPECT_EQ(post("embeddings", embed("text-embedding-3-large", {{"dimensions", 3072}})).body["data"][0]["embedding"].size(), 3072u);
  // The real error type of the per-request limit is its own.
  EXPECT_EQ(post("embeddings", embed(kEmbedder, {{"input", over_300000}})).body["error"]["type"], "max_tokens_per_request");
}

TEST_F(OpenAIStandIn, ServesBase64EmbeddingsAsLittleEndianFloats) {
  Json body = {{"model", kEmbedder}, {"input", {"green tea", "coffee"}}, {"dimensions", 8}};
  Json floats = post("embeddings", body).body;
  body["encoding_format"] = "base64";
  Json encoded = post("embeddings", body).body;
  ASSERT_EQ(encoded["data"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string text = encoded["data"][i]["embedding"].get<std::string>();
    // Decoding by hand: 8 floats are 32 bytes, 44 characters with padding.
    ASSERT_EQ(text.size(), 44u);
    static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
      if (c == '=') break;
      buffer = (buffer << 6) | static_cast<unsigned>(kChars.find(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
      }
    }
    ASSERT_EQ(bytes.size(), 32u);
    for (std::size_t d = 0; d < 8; ++d) {
      std::uint32_t word = 0;
      for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[d * 4 + b]);
      float value;
      std::memcpy(&value, &word, sizeof value);
      EXPECT_EQ(value, static_cast<float>(floats["data"][i]["embedding"][d].get<double>())) << i << "/" << d;
    }
  }
}

TEST_F(OpenAIStandIn, EveryMessageCarriesARefusalAndEveryChoiceIsAnswered) {
  models_.script_chat_reply("scripted");
  Json scripted = post("chat/completions", chat({{"n", 2}})).body;
  ASSERT_EQ(scripted["choices"].size(), 2u);
  for (const Json& choice : scripted["choices"]) {
    EXPECT_EQ(choice["message"], Json::parse(R"({"role": "assistant", "content": "scripted", "refusal": null})"));
  }
  EXPECT_EQ(scripted["choices"][1]["index"], 1);

  // A responder's message gets its refusal too, and can carry one of its own.
  models_.set_chat_responder([](const Json&) { return Json{{"role", "assistant"}, {"content", "from responder"}}; });
  EXPECT_TRUE(post("chat/completions", chat()).body["choices"][0]["message"]["refusal"].is_null());
  models_.set_chat_responder(
      [](const Json&) { return Json{{"role", "assistant"}, {"content", nullptr}, {"refusal", "I cannot help with that."}}; });
  EXPECT_EQ(post("chat/completions", chat()).body["choices"][0]["message"]["refusal"], "I cannot help with that.");
  models_.set_chat_responder(OpenAIModelServer::memory_engine_responder());
  Json engine = post("chat/completions", chat({{"messages", {{{"role", "user"}, {"content", "Input:\nuser: tea"}}}}})).body;
  EXPECT_TRUE(engine["choices"][0]["message"].contains("refusal"));

  // Tool calls end the choice with "tool_calls".
  models_.set_chat_responder([](const Json&) {
    return Json{{"role", "assistant"},
                {"tool_calls", {{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}};
  });
  Json called = post("chat/completions", chat()).body["choices"][0];
  EXPECT_EQ(called["finish_reason"], "tool_calls");
  EXPECT_TRUE(called["message"]["content"].is_null());
}

TEST_F(OpenAIStandIn, StreamsAsServerSentEvents) {
  models_.script_chat_reply("streamed text");
  Answer answer = post("chat/completions", chat({{"stream", true}, {"stream_options", {{"include_usage", true}}}}));
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
  std::vector<std::string> events;
  for (std::size_t start = 0; start < answer.text.size();) {
    std::size_t end = answer.text.find("\n\n", start);
    ASSERT_NE(end, std::string::npos) << answer.text;
    ASSERT_EQ(answer.text.compare(start, 6, "data: "), 0) << answer.text;
    events.push_back(answer.text.substr(start + 6, end - start - 6));
    start = end + 2;
  }
  ASSERT_EQ(events.size(), 5u) << answer.text;
  EXPECT_EQ(events.back(), "[DONE]");
  std::string content;
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    Json chunk = zelk::parse_json(events[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    EXPECT_TRUE(chunk["usage"].is_null());
    content += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(content, "streamed text");
  EXPECT_EQ(zelk::parse_json(events[2])["choices"][0]["finish_reason"], "stop");
  Json usage = zelk::parse_json(events[3]);
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_TRUE(usage["usage"].is_object());
}

}  // namespace
