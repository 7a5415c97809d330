// The OpenAI-compatible model stand-in refuses what the real API refuses and answers in its
// shapes: one table of requests with the status, parameter and code each must get, then the
// answers whose shape matters (base64 embeddings, streams, refusals, several choices).
#include <gtest/gtest.h>

#include <cstring>

#include <zelk_testing/openai_model_server.hpp>

#include "fixture.hpp"

namespace {

using standins_test::Answer;
using standins_test::RawClient;
using zelk::Json;
using zelk::testing::OpenAIModelServer;

class OpenAIStandIn : public ::testing::Test {
 protected:
  Answer post(const std::string& path, const Json& body) { return api_.json("POST", path, body); }
  static Json chat(Json extra = Json::object()) {
    Json body = {{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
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
      {"empty text", "embeddings", {{"model", "e"}, {"input", ""}}, nullptr},
      {"empty text in a list", "embeddings", {{"model", "e"}, {"input", {"tea", ""}}}, nullptr},
      {"2049 texts", "embeddings", {{"model", "e"}, {"input", std::vector<std::string>(2049, "tea")}}, nullptr},
      {"2048 texts", "embeddings", {{"model", "e"}, {"input", std::vector<std::string>(2048, "tea")}}, nullptr, nullptr, 200},
      {"unknown embedding parameter", "embeddings", {{"model", "e"}, {"input", "tea"}, {"dims", 3}}, nullptr},
      {"unknown encoding", "embeddings", {{"model", "e"}, {"input", "tea"}, {"encoding_format", "int8"}}, "encoding_format",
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

TEST_F(OpenAIStandIn, ServesBase64EmbeddingsAsLittleEndianFloats) {
  Json body = {{"model", "e"}, {"input", {"green tea", "coffee"}}, {"dimensions", 8}};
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
