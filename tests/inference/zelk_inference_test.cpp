// The inference layer: declared parameters, the JSON reader, prompts, the OpenAI-compatible
// LM invoker against the model stand-in, the request processor and LM components.
#include "fixture.hpp"

#include <zelk/http/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_inference/request_processor.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using namespace inference_test;
using zelk::ParameterKind;
using zelk::Signature;
using zelk_inference::LMOutput;
using zelk_inference::Message;
using zelk_inference::OpenAILMInvoker;

// Python-style parsing: "/" and "*args" only mark kinds, and defaults are accepted, so eight
// entries yield seven parameters. a and b are positional-only, c is positional-or-keyword, and d
// and e after *args are keyword-only.
TEST(Signature, ParsesPythonStyleParameterLists) {
  Signature sig = Signature::parse("a, b=1, /, c, *args, d, e=None, **kw");
  ASSERT_EQ(sig.parameters().size(), 7u);
  EXPECT_EQ(sig.parameters()[0], (zelk::Parameter{"a", ParameterKind::POSITIONAL_ONLY}));
  EXPECT_EQ(sig.parameters()[1].kind, ParameterKind::POSITIONAL_ONLY);
  EXPECT_EQ(sig.parameters()[2].kind, ParameterKind::POSITIONAL_OR_KEYWORD);
  EXPECT_EQ(sig.parameters()[3], (zelk::Parameter{"args", ParameterKind::VAR_POSITIONAL}));
  EXPECT_EQ(sig.parameters()[4].kind, ParameterKind::KEYWORD_ONLY);
  EXPECT_EQ(sig.parameters()[6], (zelk::Parameter{"kw", ParameterKind::VAR_KEYWORD}));
  // A keyword-only name accepts the keyword, a positional-only one refuses it, and **kw accepts
  // any name.
  EXPECT_TRUE(Signature::parse("*, x").accepts_keyword("x"));
  EXPECT_FALSE(Signature::parse("x, /").accepts_keyword("x"));
  EXPECT_TRUE(Signature::parse("x, /, **kw").accepts_keyword("anything"));
  EXPECT_TRUE(Signature::parse("").parameters().empty());
  // Refused lists: a parameter after **kw, a repeated bare *, "/" after "*", a name starting with
  // a digit, and names separated by a space.
  for (const char* bad : {"**kw, x", "*, *", "x, *, /", "1x", "a b"}) {
    // Only the "ValueError:" prefix, its first 11 characters, is compared, not the message.
    EXPECT_EQ(outcome([&] { Signature::parse(bad); }).substr(0, 11), "ValueError:") << bad;
  }
}

// Duplicate keys keep the last value, a surrogate pair decodes to one character, NaN and
// infinities are accepted, and 2^64-1 survives exactly. Errors give Python's line, column and
// 0-based char offset; in "[1,]" that is char 3, the closing bracket. Nesting of 512 passes and
// 513 fails, and an unclosed run of 100000 brackets fails on depth too.
TEST(PyLoads, ReadsPythonJsonAndRefusesDeepNesting) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {" {\"a\": [1, 2.5, -3e2], \"a\": true} ", R"({"a":true})"},
      {"\"\\u00e9\\ud83d\\ude00\"", "\"\u00e9\U0001F600\""},
      {"NaN", "NaN"},
      {"-Infinity", "-Infinity"},
      {"18446744073709551615", "18446744073709551615"},
      {"", "JsonDecodeError: Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "JsonDecodeError: Expecting value: line 1 column 4 (char 3)"},
      {"{} x", "JsonDecodeError: Extra data: line 1 column 4 (char 3)"},
      {"{'a': 1}", "JsonDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {std::string(512, '[') + std::string(512, ']'), "ok"},
      {std::string(513, '[') + std::string(513, ']'), "RecursionError: maximum JSON nesting depth of 512 exceeded"},
      {std::string(100000, '['), "RecursionError: maximum JSON nesting depth of 512 exceeded"},
  };
  for (const Case& c : cases) {
    std::string got;
    // ensure_ascii off writes é and the emoji raw, matching the expected UTF-8 text.
    std::string result = outcome([&] { got = zelk::py::dumps(zelk::py::loads(c.text), {.ensure_ascii = false, .separators = zelk::py::Separators::compact()}); });
    // Failures and the "ok" row compare the outcome string; other rows compare the dumped text.
    if (c.outcome == "ok" || result != "ok") {
      EXPECT_EQ(result, c.outcome) << c.text.substr(0, 40);
    } else {
      EXPECT_EQ(got, c.outcome) << c.text;
    }
  }
  zelk::Json deep = zelk::Json::array();
  // Six hundred wraps around the innermost array give 601 levels, above the 512 limit that dumps
  // enforces.
  for (int i = 0; i < 600; ++i) deep = zelk::Json::array({deep});
  EXPECT_EQ(outcome([&] { zelk::py::dumps(deep, {.max_depth = 512}); }),
            "RecursionError: maximum JSON nesting depth of 512 exceeded");
}

// Doubled braces yield literal braces, extra keys are ignored and numbers are formatted as text. A
// missing key raises KeyError with the quoted name, and a lone "}" is refused.
TEST(PromptBuilder, FillsPlaceholdersAndRefusesMissingOnes) {
  zelk_inference::PromptBuilder builder("Be {tone}. {{literal}}", "{question} ({n})");
  auto messages = builder.format(ValueMap{{"tone", "brief"}, {"question", "Why?"}, {"n", 2}, {"extra", 1}});
  EXPECT_EQ(messages, (std::vector<Message>{Message::system("Be brief. {literal}"), Message::user("Why? (2)")}));
  EXPECT_EQ(outcome([&] { builder.format(ValueMap{{"tone", "x"}}); }), "KeyError: 'question'");
  EXPECT_EQ(outcome([&] { zelk_inference::PromptBuilder::fill("a } b", {}); }),
            "ValueError: Single '}' encountered in format string");
  // A null value renders as "None", and an empty system template yields a user message only.
  EXPECT_EQ(zelk_inference::PromptBuilder("", "{x}").format(ValueMap{{"x", Value()}}),
            (std::vector<Message>{Message::user("None")}));
}

class OpenAILMInvokerTest : public ::testing::Test {
 protected:
  zelk::testing::OpenAIModelServer models_;
  // The invoker talks to this test's local model server with a default temperature of 0.0.
  std::shared_ptr<OpenAILMInvoker> invoker_ = std::make_shared<OpenAILMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "gpt-4o-mini", .api_key = "test-key", .base_url = models_.base_url(),
      .default_hyperparameters = ValueMap{{"temperature", 0.0}}});

  // Invokes on a fresh loop and blocks until the output is ready, so the captured references stay
  // valid.
  LMOutput ask(std::vector<Message> messages, zelk_inference::LMInvokeOptions options = {}) {
    return run([&] { return invoker_->invoke(messages, options); });
  }
};

// The schema is sent as a json_schema response format named after its title with the space and
// slash removed. The call's temperature of 0.5 replaces the default, and the image attachment
// becomes a base64 data URL.
TEST_F(OpenAILMInvokerTest, SendsMessagesAndASchemaAndParsesTheStructuredAnswer) {
  auto schema = std::make_shared<const zelk::Json>(zelk::parse_json(
      R"({"title": "Mem0 Memory/Response", "type": "object", "properties": {"facts": {"type": "array"}}})"));
  invoker_->set_response_schema(schema);
  models_.script_chat_reply(R"({"facts": ["likes tea"]})");
  LMOutput output = ask({Message::system("Extract."), Message{"user", {std::string("I like tea"),
                         zelk_inference::Attachment{"image/png", "QUJD"}}}},
                        {.hyperparameters = ValueMap{{"temperature", 0.5}}});

  EXPECT_EQ(output.response(), R"({"facts": ["likes tea"]})");
  EXPECT_EQ(output.structured(), Value(ValueMap{{"facts", zelk::ValueList{"likes tea"}}}));
  EXPECT_EQ(output.finish_reason(), "stop");
  ASSERT_EQ(models_.requests().size(), 1u);
  EXPECT_EQ(models_.requests()[0].path, "/v1/chat/completions");
  EXPECT_EQ(zelk::parse_json(models_.requests()[0].body), zelk::parse_json(R"({
      "model": "gpt-4o-mini",
      "messages": [{"role": "system", "content": "Extract."},
                   {"role": "user", "content": [{"type": "text", "text": "I like tea"},
                       {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUJD"}}]}],
      "temperature": 0.5,
      "response_format": {"type": "json_schema", "json_schema": {"name": "Mem0MemoryResponse", "schema":
          {"title": "Mem0 Memory/Response", "type": "object", "properties": {"facts": {"type": "array"}}}}}})"));

  // An answer that is not JSON keeps its text and carries no structured output.
  models_.script_chat_reply("sorry, no JSON today");
  EXPECT_TRUE(ask({Message::user("again")}).structured().is_null());
  // The id is the model name under an "openai/" prefix.
  EXPECT_EQ(invoker_->model_id(), Value("openai/gpt-4o-mini"));
}

TEST_F(OpenAILMInvokerTest, TheStandInRefusesWhatTheRealApiRefuses) {
  models_.script_chat_reply("{}");
  auto json_object = ValueMap{{"response_format", ValueMap{{"type", "json_object"}}}};
  // A json_object format is refused when no message mentions JSON, and accepted when one does.
  EXPECT_THROW(ask({Message::user("no keyword here")}, {.hyperparameters = json_object}), zelk::http::HTTPStatusError);
  EXPECT_EQ(ask({Message::user("answer in JSON")}, {.hyperparameters = json_object}).response(), "{}");

  auto strict = ValueMap{{"response_format", ValueMap{{"type", "json_schema"}, {"json_schema", ValueMap{
      {"name", "s"}, {"strict", true}, {"schema", ValueMap{{"type", "object"}, {"properties", ValueMap{{"a", ValueMap{}}}}}}}}}}};
  EXPECT_THROW(ask({Message::user("x")}, {.hyperparameters = strict}), zelk::http::HTTPStatusError);
  // Three requests were recorded, one per ask, the refused ones included, so nothing was retried.
  EXPECT_EQ(models_.requests().size(), 3u);
}

TEST_F(OpenAILMInvokerTest, RequestProcessorFillsThePromptAndParsesTheAnswer) {
  zelk_inference::LMRequestProcessor processor(zelk_inference::PromptBuilder("Pick ids as JSON.", "{pairs}\n{user_message}"),
                                               invoker_, std::make_shared<zelk_inference::JSONOutputParser>());
  models_.script_chat_reply("```json\n{\"relevant_pair_ids\": [\"a\"]}\n```");
  Value parsed = run([&] { return processor.process(ValueMap{{"pairs", "P"}, {"user_message", Value()}}); });
  EXPECT_EQ(parsed, Value(ValueMap{{"relevant_pair_ids", zelk::ValueList{"a"}}}));
  EXPECT_EQ(zelk::parse_json(models_.requests()[0].body)["messages"][1]["content"], "P\nNone");

  models_.script_chat_reply("not json");
  // With a JSON parser attached, an answer that is not JSON raises instead of being returned as
  // text.
  EXPECT_THROW(run([&] { return processor.process(ValueMap{{"pairs", "P"}, {"user_message", "u"}}); }),
               zelk::JsonDecodeError);
  // Without a parser the processor returns the invoker's output object unparsed.
  zelk_inference::LMRequestProcessor raw(zelk_inference::PromptBuilder("", "{q}"), invoker_);
  models_.script_chat_reply("plain");
  Value output = run([&] { return raw.process(ValueMap{{"q", "?"}}); });
  ASSERT_TRUE(output.object_as<LMOutput>());
  EXPECT_EQ(output.object_as<LMOutput>()->response(), "plain");
}

TEST_F(OpenAILMInvokerTest, ComponentFallsBackAndPublishesItsOperations) {
  auto broken = std::make_shared<OpenAILMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "m", .api_key = "wrong-key", .base_url = models_.base_url()});
  zelk_inference::LMComponent component({.lm_invoker = ValueMap{{"main", zelk::ValueList{broken}}},
                                         .fallback_lms = {invoker_},
                                         .prompt_builder = {"{system_instruction}", "{messages_text}"}});
  models_.script_chat_reply("answer in json");
  Value output = run([&] {
    return component.run(ValueMap{{"system_instruction", "S"}, {"messages_text", "Reply in JSON"}, {"event_emitter", Value()},
                                  {"response_format", ValueMap{{"type", "json_object"}}}});
  });
  EXPECT_EQ(output.object_as<LMOutput>()->response(), "answer in json");
  ASSERT_EQ(models_.requests().size(), 2u);  // the broken invoker's 401, then the fallback
  // The response_format given to run is forwarded into the fallback's request body.
  EXPECT_EQ(zelk::parse_json(models_.requests()[1].body)["response_format"], zelk::parse_json(R"({"type": "json_object"})"));

  EXPECT_TRUE(component.declared_parameters("run"));
  EXPECT_FALSE(component.declared_parameters("execute"));
  // The declared parameters of _invoke_lm include response_format as a keyword.
  EXPECT_TRUE(component.declared_parameters("_invoke_lm")->accepts_keyword("response_format"));
  EXPECT_EQ(component.get_main(), "run");
}

}  // namespace
