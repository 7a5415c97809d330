// The engine's LLM bridge: contract detection, JSON candidates, output to engine text, message
// conversion, the invoker call with its legacy retry, the configuration record and the adapter.
#include "fixture.hpp"

#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/str.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include <zelk_memory/llm.hpp>
#include <zelk_testing/invoker_doubles.hpp>

namespace {

using namespace inference_test;
using namespace zelk_memory::clients::mem0::sdk;
using zelk::testing::ScriptedLMInvoker;

// Turns an optional contract key into the key itself or "None", so that absent and present results
// share one string column in the tables below.
std::string show(const std::optional<std::string>& key) { return key ? *key : "None"; }

// Each row gives a response format, a configured contract and messages, and expects the key found
// or "None"; reading the rows in order shows the priority of the sources.
TEST(ContractDetection, FollowsTheGateThenFormatThenConfigurationThenMarkers) {
  const Value facts_prompt = json(R"([{"role": "system", "content": "Return \"FACTS\" as JSON"}])");
  const Value plain_prompt = json(R"([{"content": "hello"}])");
  // Rows 1 to 4 expect None whatever else is given: a null format, a type other than json_object,
  // or a type that differs only in case or a leading space. After that, an unsupported key in one
  // source falls through to the next. Format keys beat the configured value, and the configured
  // value beats message markers. A schema naming both keys yields facts. A configured key is
  // trimmed and matched case-insensitively. Only quoted markers such as "FACTS" or 'event' count
  // in messages, non-dict entries and null contents are skipped, and a marker split across two
  // messages is not matched.
  struct Case {
    // JSON text of the response format; "null" stands for no format at all.
    const char* format;
    // The contract from the configuration; nullptr means none is configured.
    Value configured;
    Value messages;
    std::string expected;
  } cases[] = {
      {"null", "facts", facts_prompt, "None"},
      {R"({"type": "json_schema", "mem0_json_contract": "facts"})", "facts", facts_prompt, "None"},
      {R"({"type": "JSON_OBJECT"})", "facts", facts_prompt, "None"},
      {R"({"type": " json_object"})", "facts", facts_prompt, "None"},
      {R"({"type": "json_object", "mem0_json_contract": "items", "contract_key": " MEMORY "})", nullptr, plain_prompt, "memory"},
      {R"({"type": "json_object", "mem0_contract": 1, "schema": {"properties": {"facts": {}}}})", nullptr, plain_prompt, "facts"},
      {R"({"type": "json_object", "mem0_contract": 1})", "memory", facts_prompt, "memory"},
      {R"({"type": "json_object", "contract_key": "memory", "schema": {"properties": {"facts": {}}}})", nullptr, plain_prompt, "memory"},
      {R"({"type": "json_object", "schema": {"properties": {"memory": {}, "facts": {}}}})", nullptr, plain_prompt, "facts"},
      {R"({"type": "json_object", "schema": "x", "json_schema": {"schema": {"properties": {"memory": {}}}}})", nullptr, plain_prompt, "memory"},
      {R"({"type": "json_object", "schema": {"properties": []}, "json_schema": {}})", "Facts", plain_prompt, "facts"},
      {R"({"type": "json_object"})", " Facts ", json(R"([{"content": "'event'"}])"), "facts"},
      {R"({"type": "json_object"})", "fact", json(R"([{"content": "'event'"}])"), "memory"},
      {R"({"type": "json_object"})", nullptr, facts_prompt, "facts"},
      {R"({"type": "json_object"})", nullptr, json(R"([{"content": "list the facts please"}])"), "None"},
      {R"({"type": "json_object"})", nullptr, json(R"([{"content": "the facts key"}, {"content": "\"memory\""}])"), "facts"},
      {R"({"type": "json_object"})", nullptr, json(R"(["x", {"content": null}, {"role": "user"}, {"content": "\"Event\""}])"), "memory"},
      {R"({"type": "json_object"})", nullptr, json(R"([{"content": "\"fa"}, {"content": "cts\""}])"), "None"},
  };
  // The configured value is included in the failure message, since rows that share a format differ
  // only in it.
  for (const Case& c : cases) {
    EXPECT_EQ(show(detail::detect_mem0_json_contract(c.messages, json(c.format), c.configured)), c.expected)
        << c.format << " / " << zelk::py::repr(c.configured);
  }
  // Non-strings, null, an empty list, the near-miss "memories" and the empty string all normalize
  // to no key.
  for (const Value& unsupported : {Value(1), Value(), Value(ValueList{}), Value("memories"), Value("")}) {
    EXPECT_FALSE(detail::normalize_mem0_json_contract_key(unsupported));
  }
  // Surrounding whitespace, including tab and newline, is trimmed and case is folded.
  EXPECT_EQ(show(detail::normalize_mem0_json_contract_key("\tFACTS\n")), "facts");
}

// Rows show the order of attempts. A blank text or a JSON null gives no candidate, while the falsy
// values false and 0 are kept. A fence may carry its json tag on the fence line or on the
// following lines, in any case; text after the fence is ignored. Two separate objects give None.
// Braces are tried before brackets, so "[{...}]" with one object yields the object, and a list
// yields itself only when it holds more than one. Python's Infinity literal is accepted.
TEST(JsonCandidate, WholeTextThenFenceThenBracesThenBrackets) {
  struct Case {
    std::string text;
    // Comparing compact JSON keeps each expected string independent of spacing.
    std::string expected;  // compact JSON of the candidate, or "None"
  } cases[] = {
      {"", "None"},
      {" \n ", "None"},
      {"null", "None"},
      {"false", "false"},
      {"0", "0"},
      {"```json\n{\"a\": 1}\n```", R"({"a":1})"},
      {"```\njson\n{\"a\": 2}\n```", R"({"a":2})"},
      {"```JSON\n  JSON\n[3]\n```", "[3]"},
      {"```\nnot json\n```", "None"},
      {"```{\"a\": 4}```", R"({"a":4})"},
      {"```json\n{\"a\": 5}\n```\nThat is all.", R"({"a":5})"},
      {"```json\nnull\n```", "None"},
      {"Sure: {\"facts\": [\"x\"]} hope it helps", R"({"facts":["x"]})"},
      {"one {\"a\": 1} and two {\"b\": 2}", "None"},
      {"list: [{\"a\": 1}]", R"({"a":1})"},
      {"list: [{\"a\": 1}, {\"b\": 2}]", R"([{"a":1},{"b":2}])"},
      {"} then {", "None"},
      {"only { open", "None"},
      {"Infinity", "Infinity"},
  };
  for (const Case& c : cases) {
    Value v = detail::extract_json_candidate(c.text);
    // Compact separators drop the spaces after commas and colons, which is why the expectations
    // read {"a":1}.
    std::string got = v.is_null() ? "None" : zelk::py::dumps(v.to_json(), {.separators = zelk::py::Separators::compact()});
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // Deep nesting in a model answer is refused, not read recursively.
  EXPECT_THROW(detail::extract_json_candidate(std::string(600, '[') + std::string(600, ']')), zelk::py::RecursionError);
}

// An output object whose members are scripted; a member set to "raise" fails when read.
struct FakeOutput : zelk::RuntimeObject, zelk_inference::LMOutputMembers {
  // Scripted answers for the three output members the extraction reads.
  Value structured, text_value, texts_value;
  bool raise = false;
  // A throw inside the conditional lets this member fail on demand while keeping the return type
  // Value.
  Value structured_output() const override { return raise ? throw zelk::AttributeError("boom") : structured; }
  Value text() const override { return text_value; }
  Value texts() const override { return texts_value; }
  std::string type_name() const override { return "FakeOutput"; }
};

// A model-dump object whose dump is fixed at construction, used to see how extraction renders
// records.
struct Record : zelk::RuntimeObject, zelk_inference::ModelDump {
  Value dump;
  explicit Record(Value d) : dump(std::move(d)) {}
  Value model_dump() const override { return dump; }
  std::string type_name() const override { return "Record"; }
};

TEST(EngineText, ReshapesEveryOutputKindIntoTheContract) {
  const Value facts = json(R"({"type": "json_object", "mem0_json_contract": "facts"})");
  const Value memory = json(R"({"type": "json_object", "mem0_json_contract": "memory"})");
  // A null format means no contract applies, so candidates are only re-serialized.
  const Value none = nullptr;
  // Builds an output that exposes only a texts list, with a null structured output and text.
  auto text_output = [](Value texts) {
    auto o = std::make_shared<FakeOutput>();
    o->texts_value = std::move(texts);
    return Value(o);
  };
  // Wraps a raw value in the memory layer's response type to test that path.
  auto response = [](Value output) { return Value(std::make_shared<zelk_memory::llm::MemoryLLMResponse>(output)); };
  struct Case {
    Value output;
    // Under facts, scalars become strings in Python style (true gives "True", 1.0 gives "1.0"),
    // and an empty string gives an empty list. Under memory, values keep their JSON type. A list
    // is wrapped under the key, and an "items" list is renamed to the key while the other members
    // are dropped. "memories" is not renamed under facts, but under memory it is used when "items"
    // is not a list. Text with no JSON, or a null candidate, is returned unchanged.
    Value format;
    // The expected engine text. Dumps use ", " and ": " separators and ASCII escapes, as in the
    // emoji row, while non-JSON text keeps its raw é.
    std::string expected;
  } cases[] = {
      {response(json(R"({"facts": ["a"]})")), facts, R"({"facts": ["a"]})"},
      {response("no json here"), facts, "no json here"},
      {response(nullptr), facts, "None"},
      {Value(), none, "None"},
      {"Here:\n```json\n{\"facts\": [\"tea\"]}\n```", facts, R"({"facts": ["tea"]})"},
      {"null", facts, "null"},
      {"true", facts, R"({"facts": ["True"]})"},
      {"true", memory, R"({"memory": [true]})"},
      {R"({"items": ["a", "b"], "note": 1})", facts, R"({"facts": ["a", "b"]})"},
      {R"({"memories": ["a"]})", facts, R"({"memories": ["a"]})"},
      {R"({"items": "x", "memories": [{"id": "0"}]})", memory, R"({"memory": [{"id": "0"}]})"},
      {R"({"memory": "text"})", memory, R"({"memory": "text"})"},
      {R"(["a", "b"])", facts, R"({"facts": ["a", "b"]})"},
      {"[]", memory, R"({"memory": []})"},
      {"42", facts, R"({"facts": ["42"]})"},
      {"42", memory, R"({"memory": [42]})"},
      {"1.0", facts, R"({"facts": ["1.0"]})"},
      {"\"\"", facts, R"({"facts": []})"},
      {"Sure {\"a\": 1} there", none, R"({"a": 1})"},
      {ValueMap{}, facts, "{}"},
      {json(R"({"facts": ["caf\u00e9 \ud83d\ude00"]})"), facts, R"({"facts": ["caf\u00e9 \ud83d\ude00"]})"},
      {"caf\u00e9 au lait", facts, "caf\u00e9 au lait"},
      {text_output(ValueList{"first", 2, "second"}), none, "first\nsecond"},
      {text_output(ValueList{"", ""}), none, "\n"},
      {text_output(ValueList{1}), none, "<FakeOutput object>"},
  };
  // Text-list outputs are joined with newlines, and non-string entries are skipped; a list with no
  // strings falls back to the object's "<FakeOutput object>" form.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::extract_text_from_lm_output(c.output, ValueList{}, c.format), c.expected) << zelk::py::repr(c.output);
  }
  auto structured = std::make_shared<FakeOutput>();
  structured->structured = ValueList{};
  structured->text_value = R"({"facts": ["ignored"]})";
  // A structured output, even an empty list, takes precedence over the text member and is wrapped
  // as an empty facts list.
  EXPECT_EQ(detail::extract_text_from_lm_output(Value(structured), nullptr, facts), R"({"facts": []})");
  structured->raise = true;  // a failing member read counts as absent: the text is used
  EXPECT_EQ(detail::extract_text_from_lm_output(Value(structured), nullptr, facts), R"({"facts": ["ignored"]})");
  // A data-model record renders itself; the memory rule puts it into a list, which has no JSON form.
  auto record = Value(std::make_shared<Record>(json(R"({"id": "1"})")));
  auto with_record = std::make_shared<FakeOutput>();
  with_record->structured = record;
  EXPECT_EQ(detail::extract_text_from_lm_output(Value(with_record), nullptr, none), R"({"id": "1"})");
  // Facts items are converted to strings, so the record becomes its "<Record object>" text, while
  // with no format its model_dump is rendered.
  EXPECT_EQ(detail::extract_text_from_lm_output(Value(with_record), nullptr, facts), R"({"facts": ["<Record object>"]})");
  EXPECT_EQ(outcome([&] { detail::extract_text_from_lm_output(Value(with_record), nullptr, memory); }),
            "TypeError: Object of type Record is not JSON serializable");
  // A plain string is serialized as a JSON string, so its quotes are kept.
  EXPECT_EQ(detail::normalize_structured_output("plain"), "\"plain\"");
}

TEST(MessageConversion, MapsRolesContentAndMetadata) {
  // Six entries go in. The bare string is dropped, role names are folded to lowercase, and unknown
  // or non-string roles become user.
  auto converted = detail::to_zelk_messages(Value(ValueList{
      json(R"({"role": "SYSTEM", "content": "s"})"),
      "skipped",
      json(R"({"role": "Assistant", "content": {"k": "\u00e9"}, "metadata": "dropped"})"),
      json(R"({"role": 0, "content": 42})"),
      json(R"({"role": "tool", "content": null, "metadata": {"m": 1}})"),
      json(R"({"content": ["a", {"type": "text", "text": "b"}]})"),
  }));
  // Five messages remain because only the non-dict entry was dropped.
  ASSERT_EQ(converted.size(), 5u);
  EXPECT_EQ(converted[0], zelk_inference::Message::system("s"));
  EXPECT_EQ(converted[1], zelk_inference::Message::assistant("{\"k\": \"\\u00e9\"}"));
  // A numeric role falls back to user and numeric content is rendered as text.
  EXPECT_EQ(converted[2], zelk_inference::Message::user("42"));
  EXPECT_EQ(converted[3].role, "user");
  EXPECT_EQ(converted[3].text(), "");
  // Map metadata is kept even when the content is null and yields empty text.
  EXPECT_EQ(converted[3].metadata, zelk::parse_json(R"({"m": 1})"));
  // List content turns plain strings and typed text parts into one content part each.
  EXPECT_EQ(converted[4].contents, (std::vector<zelk_inference::ContentPart>{std::string("a"), std::string("b")}));
  EXPECT_TRUE(detail::to_zelk_messages(Value(ValueList{})).empty());
}

TEST(InvokerCall, RetriesLegacyInvokersPositionallyOnceAndResolvesTasks) {
  const std::vector<zelk_inference::Message> payload = {zelk_inference::Message::user("hi")};
  using Passing = zelk_inference::InputPassing;
  // Each row gives the scripted invoker's behaviour, the call options, the expected outcome string
  // and the sequence of passing styles the invoker records. A legacy invoker is retried
  // positionally after its by-name failure. An invoker that refuses options fails both attempts,
  // and the second TypeError surfaces. No row makes more than two calls.
  struct Case {
    ScriptedLMInvoker::Options options;
    ValueMap kwargs;
    std::string outcome;
    std::vector<Passing> passings;
  } cases[] = {
      {{.answer = "sync"}, {}, "sync", {Passing::BY_NAME}},
      {{.answer = "async", .asynchronous = true}, ValueMap{{"k", 1}}, "async", {Passing::BY_NAME}},
      {{.answer = "legacy", .legacy_positional_only = true}, {}, "legacy", {Passing::BY_NAME, Passing::POSITIONAL}},
      {{.answer = "x", .refuse_options = true}, ValueMap{{"seed", 1}},
       "TypeError: invoke() got an unexpected keyword argument 'seed'", {Passing::BY_NAME, Passing::POSITIONAL}},
  };
  for (auto& c : cases) {
    auto invoker = std::make_shared<ScriptedLMInvoker>(c.options);
    // Throwing the answer as a plain error turns success and failure alike into one outcome
    // string.
    std::string got = outcome([&] {
      Value out = detail::invoke_lm_invoker(Value(invoker), payload, c.kwargs);
      throw zelk::Error(out.as_string());
    });
    // Expected answers without a colon get the "Exception: " kind that outcome reports for the
    // base error type.
    EXPECT_EQ(got, c.outcome.find(':') == std::string::npos ? "Exception: " + c.outcome : c.outcome);
    std::vector<Passing> passings;
    // Every attempt, the retry included, receives the same input and the unchanged options.
    for (const auto& call : invoker->calls()) {
      passings.push_back(call.passing);
      EXPECT_EQ(call.input, payload);
      EXPECT_EQ(call.options, c.kwargs);
    }
    EXPECT_EQ(passings, c.passings);
  }
  EXPECT_EQ(outcome([&] { detail::invoke_lm_invoker(Value("not an invoker"), payload, {}); }),
            "ValueError: lm_invoker must expose a callable 'invoke' method");
  // A task that fails with the legacy text is not retried.
  struct LateFailure : ScriptedLMInvoker {
    using ScriptedLMInvoker::ScriptedLMInvoker;
    // Records the call, then returns a task that fails only when awaited, after the by-name call
    // itself has returned.
    zelk_inference::InvokeResult call_invoke(std::vector<zelk_inference::Message> input, ValueMap options,
                                             Passing passing) override {
      ScriptedLMInvoker::call_invoke(input, options, passing);
      return [] () -> zelk::aio::Task<Value> {
        throw zelk::TypeError("got an unexpected keyword argument 'late'");
        co_return Value();
      }();
    }
  };
  auto late = std::make_shared<LateFailure>(ScriptedLMInvoker::Options{});
  EXPECT_EQ(outcome([&] { detail::invoke_lm_invoker(Value(late), payload, {}); }),
            "TypeError: got an unexpected keyword argument 'late'");
  // The late failure produced a single recorded call, so no positional retry followed.
  EXPECT_EQ(late->calls().size(), 1u);
  // A caller with a loop of its own running still resolves the task on the background loop.
  auto async_invoker = std::make_shared<ScriptedLMInvoker>(ScriptedLMInvoker::Options{.answer = "bg", .asynchronous = true});
  // The blocking bridge call is made from inside a coroutine on the test's own running loop.
  Value from_loop = run([&]() -> zelk::aio::Task<Value> { co_return detail::invoke_lm_invoker(Value(async_invoker), payload, {}); });
  EXPECT_EQ(from_loop, Value("bg"));
}

TEST(LlmConfig, ResolvesTheModelLabelAndKeepsItsOwnCopies) {
  auto named = std::make_shared<ScriptedLMInvoker>(ScriptedLMInvoker::Options{.model_id = "", .model_name = "name-only"});
  auto with_id = std::make_shared<ScriptedLMInvoker>(ScriptedLMInvoker::Options{.model_id = "id-1", .model_name = "n"});
  // With no invoker the label defaults to "zelk_inference".
  EXPECT_EQ(ZelkInferenceLlmConfig().model, std::optional<std::string>("zelk_inference"));
  EXPECT_EQ(ZelkInferenceLlmConfig({.lm_invoker = with_id}).model, std::optional<std::string>("id-1"));
  // An explicit model outranks the invoker's id.
  EXPECT_EQ(ZelkInferenceLlmConfig({.lm_invoker = with_id, .model = "explicit"}).model, std::optional<std::string>("explicit"));
  EXPECT_EQ(ZelkInferenceLlmConfig({.lm_invoker = named}).model, std::optional<std::string>("name-only"));
  ZelkInferenceLlmConfig defaults;
  EXPECT_EQ(defaults.temperature, 0.1);
  EXPECT_EQ(defaults.max_tokens, 2000);
  EXPECT_EQ(defaults.top_k, 1);
  EXPECT_EQ(defaults.vision_details, std::optional<std::string>("auto"));
  EXPECT_TRUE(defaults.invoke_kwargs.empty());
  EXPECT_FALSE(defaults.mem0_json_contract);

  // Builds the configuration from a map, as a keyword-style constructor would receive it.
  ValueMap kwargs{{"top_p", 1}};
  auto config = ZelkInferenceLlmConfig::from_map(ValueMap{{"lm_invoker", with_id}, {"invoke_kwargs", kwargs},
                                                          {"mem0_json_contract", "  MEMORY "}});
  Mem0ZelkInferenceLLM adapter(config);
  // Mutating the caller's map and the configuration's own copy after the adapter was built must
  // not reach the adapter.
  kwargs.set("later", 2);
  config->invoke_kwargs.set("later", 2);
  // The adapter still sees only top_p, so it copied the options when it was constructed.
  EXPECT_EQ(adapter.invoke_kwargs(), (ValueMap{{"top_p", 1}}));
  // The padded, upper-case value was normalized when the configuration was built.
  EXPECT_EQ(adapter.mem0_json_contract(), std::optional<std::string>("memory"));
  // An unsupported contract name is stored as no contract.
  EXPECT_FALSE(ZelkInferenceLlmConfig({.mem0_json_contract = "json"}).mem0_json_contract);
  // Unknown keys are refused in the wording Python gives, so a misspelled field cannot pass
  // unnoticed.
  EXPECT_EQ(outcome([] { ZelkInferenceLlmConfig::from_map(ValueMap{{"temprature", 1}}); }),
            "TypeError: ZelkInferenceLlmConfig.__init__() got an unexpected keyword argument 'temprature'");
}

TEST(LlmAdapter, InvokerPathConvertsMessagesAndIgnoresCallOptions) {
  // The scripted answer is fenced and uses "items", so the adapter has to extract the JSON and
  // rename the list to the detected key.
  auto invoker = std::make_shared<ScriptedLMInvoker>(
      ScriptedLMInvoker::Options{.answer = "```json\n{\"items\": [\"likes tea\"]}\n```", .asynchronous = true});
  Mem0ZelkInferenceLLM adapter(
      ZelkInferenceLlmConfig::from_map({{"lm_invoker", invoker}, {"invoke_kwargs", ValueMap{{"hyperparameters", ValueMap{}}}}}));
  // The format names no contract, so facts is detected from the quoted marker in the system
  // prompt. Tools, tool_choice and the extra kwargs are passed but are not forwarded.
  std::string text = adapter.generate(json(R"([{"role": "system", "content": "Extract \"facts\" as JSON"},
                                                {"role": "user", "content": "I like tea"}])"),
                                      {.response_format = json(R"({"type": "json_object"})"),
                                       .tools = json("[{}]"), .tool_choice = "required", .kwargs = ValueMap{{"x", 1}}});
  EXPECT_EQ(text, R"({"facts": ["likes tea"]})");
  ASSERT_EQ(invoker->calls().size(), 1u);
  // Only the configured invoke_kwargs reach the invoker; the call-time x is not among them.
  EXPECT_EQ(invoker->calls()[0].options, (ValueMap{{"hyperparameters", ValueMap{}}}));
  EXPECT_EQ(invoker->calls()[0].input.size(), 2u);

  // The engine's own entry (JSON in, text out).
  invoker = std::make_shared<ScriptedLMInvoker>(ScriptedLMInvoker::Options{.answer = "plain words"});
  // Builds the configuration from typed arguments instead of a map.
  Mem0ZelkInferenceLLM plain(std::make_shared<ZelkInferenceLlmConfig>(ZelkInferenceLlmConfigArgs{.lm_invoker = invoker}));
  // generate_response yields a task, so it is awaited on a fresh loop.
  EXPECT_EQ(run([&] { return plain.generate_response(zelk::parse_json(R"([{"role": "user", "content": "hi"}])")); }),
            "plain words");

  // A default adapter has neither an invoker nor a component.
  Mem0ZelkInferenceLLM empty;
  EXPECT_EQ(outcome([&] { empty.generate(Value(ValueList{})); }),
            "ValueError: lm_invoker is required when lm_component is not configured");
  EXPECT_EQ(outcome([&] { empty._validate_config(); }), "ValueError: `lm_invoker` or `lm_component` parameter is required");
  // "ok" means validation returned without raising.
  EXPECT_EQ(outcome([&] { plain._validate_config(); }), "ok");
  // The runtime link hands back the configured invoker itself.
  EXPECT_EQ(*plain.runtime_link("lm_invoker"), Value(invoker));
}

}  // namespace
