// Memory LM components, the component runner and the response-schema scope.
#include "fixture.hpp"

#include <future>
#include <thread>

#include <zelk/json.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_component_runner.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include <zelk_memory/zelk_memory.hpp>
#include <zelk_testing/invoker_doubles.hpp>

namespace {

using namespace inference_test;
using namespace zelk_memory::clients::mem0::sdk;
using zelk::Signature;
using zelk_memory::MemoryLLMRequest;
using zelk_memory::MemoryLLMResponse;
using zelk_testing_lm = zelk::testing::ScriptedLMInvoker;


// A memory component whose `_invoke_lm` records its named arguments and declares what a test
// says (none: the parameters cannot be read; "absent": no `_invoke_lm` at all).
class RecordingComponent : public zelk_memory::MemoryLMComponent {
 public:
  // A declaration of "absent" means the component declares no `_invoke_lm` at all, and an empty
  // optional means a declaration that cannot be read; any other string is parsed as a parameter
  // list.
  explicit RecordingComponent(std::optional<std::string> declaration, zelk_inference::LMComponentOptions options = {})
      : MemoryLMComponent(std::move(options)), declaration_(std::move(declaration)) {}

  // Records each call's named arguments in `received` and always answers "model answer", so tests
  // can compare exactly what the component was handed.
  zelk::aio::Task<Value> _invoke_lm(ValueMap kwargs) override {
    received.push_back(kwargs);
    co_return Value("model answer");
  }
  // Only the `_invoke_lm` lookup is overridden; every other name goes to the base class. "absent"
  // gives no signature, an empty declaration gives an unreadable one, and anything else is parsed.
  std::optional<Signature> declared_parameters(std::string_view name) const override {
    if (name != "_invoke_lm") return MemoryLMComponent::declared_parameters(name);
    if (declaration_ == "absent") return std::nullopt;
    if (!declaration_) return Signature::unreadable();
    return Signature::parse(*declaration_);
  }
  // Holds one entry per `_invoke_lm` call, in call order. It stays empty when execution is
  // rejected before the model is reached.
  std::vector<ValueMap> received;

 private:
  std::optional<std::string> declaration_;
};

// Drives the component's asynchronous execute to completion through the fixture's run helper, so
// each test can read the response directly.
MemoryLLMResponse execute(zelk_memory::BaseMemoryLMComponent& component, zelk_memory::llm::ExecuteArgs args) {
  return run([&] { return component.execute(args); });
}

// Checks how build_request turns loose execute arguments into a request, using four messages, an
// empty format list, an empty tools list and a numeric tool choice.
TEST(MemoryComponent, BuildRequestCopiesMapsAndDropsTheRest) {
  RecordingComponent component("**kwargs");
  ValueMap a{{"role", "user"}, {"content", "A"}};
  ValueList tools;
  MemoryLLMRequest request = component.build_request(
      {.messages = ValueList{a, "text", nullptr, ValueMap{{"content", "B"}}}, .response_format = ValueList{},
       .tools = tools, .tool_choice = 7});
  // Only the two map messages survive; the string "text" and the null entry are dropped.
  ASSERT_EQ(request.messages.size(), 2u);
  // The request holds copies, so adding a key to the first request message must not show up in the
  // caller's map `a`.
  request.messages[0].set("extra", 1);
  EXPECT_FALSE(a.contains("extra"));
  // An empty list given as the response format yields no format at all.
  EXPECT_FALSE(request.response_format);
  // An empty tools list is kept as an empty vector, while omitting tools (checked at the end of
  // this test) leaves tools absent.
  EXPECT_EQ(request.tools, std::optional<std::vector<ValueMap>>(std::vector<ValueMap>{}));
  EXPECT_EQ(request.tool_choice, Value(7));
  EXPECT_TRUE(request.runtime_kwargs.empty());
  EXPECT_FALSE(component.build_request({.messages = ValueList{}}).tools);
}

TEST(MemoryComponent, InvokeMemoryLmFollowsTheDeclaredParametersOfInvokeLm) {
  // The names are listed in alphabetical order, as the redefined-names test below also shows.
  const std::string contract =
      "TypeError: Memory LM components require inherited `LMComponent._invoke_lm` to accept keyword arguments: "
      "event_emitter, messages_text, system_instruction.";
  // Each case gives the `_invoke_lm` declaration, the expected outcome text ("ok" on success), and
  // whether response_format should be forwarded by name.
  struct Case {
    std::optional<std::string> declaration;
    std::string outcome;
    bool gets_response_format;
  } cases[] = {
      {"absent", "TypeError: Memory LM components require one callable inherited `_invoke_lm` runtime from `LMComponent`.", false},
      {std::nullopt, "ok", false},
      {"**kw", "ok", true},
      {"*, event_emitter, messages_text, system_instruction, response_format", "ok", true},
      {"event_emitter, messages_text, system_instruction, response_format, /", "ok", false},
      {"*, event_emitter, messages_text, system_instruction", "ok", false},
      {"*, event_emitter, messages_text", contract, false},
  };
  // For example, "**kw" accepts any keyword, so it receives response_format. A declaration that
  // ends with "/" makes its names positional-only, so the call still succeeds but response_format
  // is not sent. An unreadable declaration also succeeds, but without the format.
  for (const Case& c : cases) {
    RecordingComponent component(c.declaration);
    std::string got = outcome([&] {
      MemoryLLMResponse response =
          execute(component, {.messages = ValueList{ValueMap{{"role", "system"}, {"content", "S"}}},
                              .response_format = ValueMap{{"type", "json_object"}},
                              .tools = ValueList{},
                              .extra = ValueMap{{"event_emitter", "E"}, {"trace", 1}}});
      EXPECT_EQ(response.output, Value("model answer"));
      EXPECT_TRUE(response.metadata.empty());
    });
    EXPECT_EQ(got, c.outcome) << c.declaration.value_or("None");
    // A rejected declaration is found before any call is made, so nothing must have been recorded.
    if (c.outcome != "ok") {
      EXPECT_TRUE(component.received.empty());
      continue;
    }
    ASSERT_EQ(component.received.size(), 1u);
    // The single system message "S" becomes system_instruction. With no other messages,
    // messages_text is the empty string.
    ValueMap expected{{"event_emitter", "E"}, {"system_instruction", "S"}, {"messages_text", ""}};
    if (c.gets_response_format) expected.set("response_format", ValueMap{{"type", "json_object"}});
    EXPECT_EQ(component.received[0], expected) << c.declaration.value_or("None");
  }
  // Without an event emitter the named argument is still passed, as none; no format, none sent.
  RecordingComponent component("**kw");
  // With no messages at all, both system_instruction and messages_text come through as empty
  // strings.
  execute(component, {.messages = ValueList{}});
  EXPECT_EQ(component.received[0], (ValueMap{{"event_emitter", nullptr}, {"system_instruction", ""}, {"messages_text", ""}}));
}

// The overridden set {"zeta", "alpha"} replaces the default required names. The declaration has
// only alpha, so the check fails, and the message lists the whole required set in sorted order
// ("alpha, zeta"), not just the missing name.
TEST(MemoryComponent, RedefinedRequiredNamesAreCheckedAndListed) {
  struct Strict : RecordingComponent {
    using RecordingComponent::RecordingComponent;
    std::set<std::string> _required_invoke_lm_kwargs() const override { return {"zeta", "alpha"}; }
  };
  Strict component(std::string("*, alpha"));
  EXPECT_EQ(outcome([&] { execute(component, {.messages = ValueList{}}); }),
            "TypeError: Memory LM components require inherited `LMComponent._invoke_lm` to accept keyword arguments: "
            "alpha, zeta.");
}

// Worked example for the prompt mapping. Roles compare case-insensitively but are not trimmed:
// "SYSTEM" and "system" count as system, while " system" stays an ordinary role printed as is. A
// missing or empty role, and "User", become "user". Null content becomes "" and a number is
// printed (3). List parts are joined by newlines with nulls dropped ("A\nB"). Turns are separated
// by a blank line. Only the non-empty system content "S" ends up in the system string.
TEST(MemoryComponent, PromptMappingOfTheWorkedExample) {
  auto [system, messages] = zelk_memory::llm::detail::format_memory_messages_for_prompt({
      ValueMap{{"role", "system"}, {"content", "S"}},
      ValueMap{{"role", "SYSTEM"}, {"content", ""}},
      ValueMap{{"content", "T"}},
      ValueMap{{"role", "assistant"}, {"content", ValueList{"A", nullptr, "B"}}},
      ValueMap{{"role", "User"}, {"content", nullptr}},
      ValueMap{{"role", " system"}, {"content", 3}},
      ValueMap{{"role", ""}, {"content", ValueList{}}},
      ValueMap{{"role", "system"}, {"content", ValueList{nullptr}}},
  });
  EXPECT_EQ(system, "S");
  EXPECT_EQ(messages, "user: T\n\nassistant: A\nB\n\nuser: \n\n system: 3\n\nuser: ");
  EXPECT_EQ(zelk_memory::llm::detail::format_memory_messages_for_prompt({}), (std::pair<std::string, std::string>{"", ""}));
}

// Covers both paths of invoke_lm_component: a memory component goes through its request and
// `_invoke_lm`, and any other object goes through its declared `run`.
TEST(ComponentRunner, RunsMemoryComponentsThroughTheirRequestAndOthersThroughRun) {
  auto memory = std::make_shared<RecordingComponent>(std::string("**kw"));
  // The "messages" key in runtime_kwargs is ignored; messages_text comes from `.messages` ("user:
  // hi"), while event_emitter is passed through.
  Value answer = invoke_lm_component({.lm_component = memory,
                                      .messages = json(R"([{"role": "user", "content": "hi"}])"),
                                      .response_format = nullptr,
                                      .runtime_kwargs = ValueMap{{"messages", "ignored"}, {"event_emitter", "E"}}});
  // A memory component's answer comes back as a MemoryLLMResponse object wrapped in a Value.
  ASSERT_TRUE(answer.object_as<MemoryLLMResponse>());
  EXPECT_EQ(answer.object_as<MemoryLLMResponse>()->output, Value("model answer"));
  EXPECT_EQ(memory->received[0], (ValueMap{{"event_emitter", "E"}, {"system_instruction", ""}, {"messages_text", "user: hi"}}));

  // Another component: named arguments filtered by what its `run` declares; its declaration is
  // read once per run operation and then cached.
  struct Plain : zelk::RuntimeObject, zelk::DeclaredOperations, zelk_inference::RunsWithNamedArguments {
    // When this is empty, the `run` declaration is unreadable.
    std::optional<std::string> declaration;
    // Counts how often the `run` declaration was read. Each case expects exactly 1 across two
    // runs, which shows the declaration is cached.
    mutable int inspections = 0;
    std::vector<ValueMap> runs;
    // When set, call_run returns a task instead of a plain value, and the runner must await it;
    // the "**kw" case uses this path.
    bool asynchronous = false;
    std::string type_name() const override { return "Plain"; }
    std::optional<Signature> declared_parameters(std::string_view name) const override {
      if (name != "run") return std::nullopt;
      ++inspections;
      return declaration ? Signature::parse(*declaration) : Signature::unreadable();
    }
    // Records the named arguments it was given, then returns either "sync" directly or a task that
    // resolves to "async".
    zelk_inference::InvokeResult call_run(ValueMap kwargs) override {
      runs.push_back(kwargs);
      if (!asynchronous) return Value("sync");
      return []() -> zelk::aio::Task<Value> { co_return Value("async"); }();
    }
  };
  const Value messages = json(R"([{"content": "m"}])");
  // Traced outcomes. A declaration of only "messages" gets just messages. "**kw" with no tools and
  // no format gets trace and messages, with no tool_choice because no tools were given. An
  // unreadable declaration gets everything. In the last case messages is positional-only, so only
  // trace and tool_choice go by name. The runtime "tools": "x" entry is never forwarded.
  struct Case {
    std::optional<std::string> declaration;
    Value tools;
    Value response_format;
    ValueMap expected;
  } cases[] = {
      {"messages", ValueList{}, ValueMap{}, ValueMap{{"messages", messages}}},
      {"**kw", nullptr, nullptr, ValueMap{{"trace", 1}, {"messages", messages}}},
      {std::nullopt, ValueList{}, ValueMap{},
       ValueMap{{"trace", 1}, {"messages", messages}, {"response_format", ValueMap{}}, {"tools", ValueList{}},
                {"tool_choice", "none"}}},
      {"messages, /, *, tool_choice, trace", ValueList{}, nullptr, ValueMap{{"trace", 1}, {"tool_choice", "none"}}},
  };
  for (const Case& c : cases) {
    auto plain = std::make_shared<Plain>();
    plain->declaration = c.declaration;
    plain->asynchronous = c.declaration == "**kw";
    // Each component runs twice so the inspection count can show the declaration was read only on
    // the first run.
    for (int i = 0; i < 2; ++i) {
      Value out = invoke_lm_component({.lm_component = plain, .messages = messages, .response_format = c.response_format,
                                       .tools = c.tools, .tool_choice = "none",
                                       .runtime_kwargs = ValueMap{{"tools", "x"}, {"trace", 1}}});
      EXPECT_EQ(out, Value(plain->asynchronous ? "async" : "sync"));
    }
    EXPECT_EQ(plain->runs[0], c.expected) << c.declaration.value_or("None");
    EXPECT_EQ(plain->inspections, 1);
  }
  // A value that is not a component with a callable run is rejected with a ValueError.
  EXPECT_EQ(outcome([] { invoke_lm_component({.lm_component = Value("nope")}); }),
            "ValueError: lm_component must expose a callable 'run' method");
}

TEST(ComponentValidation, AcceptsComponentsAndExactlyOneTarget) {
  auto component = std::make_shared<zelk_memory::MemoryLMComponent>();
  auto invoker = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{});
  EXPECT_EQ(outcome([] { validate_registered_lm_config(nullptr, nullptr); }),
            "ValueError: `lm_invoker` or `lm_component` parameter is required");
  EXPECT_EQ(outcome([&] { validate_registered_lm_config(invoker, Value("bad")); }),
            "ValueError: Only one of `lm_invoker` or `lm_component` may be provided");
  EXPECT_EQ(outcome([&] { validate_registered_lm_config(invoker, nullptr); }), "ok");
  EXPECT_EQ(outcome([&] { validate_registered_lm_config(nullptr, component); }), "ok");
  // An LM invoker passed as the component is rejected, because it exposes no callable run.
  EXPECT_EQ(outcome([&] { validate_registered_lm_config(nullptr, invoker); }),
            "ValueError: lm_component must expose a callable 'run' method");
}

class SchemaScopeTest : public ::testing::Test {
 protected:
  // primary_ appears in the nested invoker structure twice and again among the fallbacks.
  std::shared_ptr<zelk_testing_lm> primary_ = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{});
  std::shared_ptr<zelk_testing_lm> own_schema_ = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{});
  std::shared_ptr<zelk_testing_lm> copying_ = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{.schema_read_back_copy = true});
  std::shared_ptr<zelk_testing_lm> fallback_ = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{});
  zelk_inference::ResponseSchema app_schema_ = std::make_shared<const zelk::Json>(zelk::Json::object());

  // Gives own_schema_ the application schema before building, then nests invokers in lists and
  // maps. The shared invokers are counted once, so 4 distinct ones are found: primary, own_schema,
  // copying and fallback.
  std::shared_ptr<zelk_memory::MemoryLMComponent> component() {
    own_schema_->set_response_schema(app_schema_);
    return std::make_shared<zelk_memory::MemoryLMComponent>(zelk_inference::LMComponentOptions{
        .lm_invoker = ValueMap{{"a", ValueList{primary_, own_schema_}}, {"b", ValueMap{{"c", primary_}}}, {"d", copying_}},
        .fallback_lms = {fallback_, primary_}});
  }
};

TEST_F(SchemaScopeTest, LendsEachBareInvokerItsOwnCopyAndPutsItBack) {
  auto c = component();
  EXPECT_EQ(detail::get_memory_component_invokers(c).size(), 4u);
  // Inside the scope, each invoker that had no schema holds its own copy of the Mem0MemoryResponse
  // schema, not the shared one. own_schema_ keeps the schema it already had.
  use_mem0_response_schema(c, [&] {
    auto applied = primary_->response_schema();
    EXPECT_TRUE(applied);
    EXPECT_EQ((*applied)["title"], "Mem0MemoryResponse");
    EXPECT_NE(applied.get(), fallback_->response_schema().get());  // each its own copy
    EXPECT_NE(applied.get(), &detail::mem0_response_schema());
    EXPECT_EQ(own_schema_->response_schema(), app_schema_);
    return Value();
  });
  // One set applies the schema and one restores the empty one, which leaves primary_ without a
  // schema again.
  EXPECT_EQ(primary_->schemas_set().size(), 2u);  // applied once, restored once
  EXPECT_FALSE(primary_->response_schema());
  EXPECT_FALSE(fallback_->response_schema());
  EXPECT_EQ(own_schema_->response_schema(), app_schema_);
  // An invoker that reads back a copy keeps the applied schema.
  EXPECT_TRUE(copying_->response_schema());
  EXPECT_EQ(copying_->schemas_set().size(), 1u);
}

TEST_F(SchemaScopeTest, RestoresOnFailureAndKeepsASchemaSetInside) {
  auto c = component();
  auto replaced = std::make_shared<const zelk::Json>(zelk::Json::array());
  // The body replaces fallback_'s schema and then throws. The error still propagates, primary_ is
  // reset, and fallback_ keeps the schema set inside the scope rather than being reset.
  EXPECT_THROW(use_mem0_response_schema(c, [&]() -> Value {
                 fallback_->set_response_schema(replaced);
                 throw zelk::RuntimeError("model down");
               }),
               zelk::RuntimeError);
  EXPECT_FALSE(primary_->response_schema());
  EXPECT_EQ(fallback_->response_schema(), replaced);
  // A component that is no memory component is left alone.
  auto plain = std::make_shared<zelk_inference::LMComponent>(zelk_inference::LMComponentOptions{.lm_invoker = primary_});
  // For a plain component the body runs with primary_'s schema untouched.
  use_mem0_response_schema(plain, [&] {
    EXPECT_FALSE(primary_->response_schema());
    return Value();
  });
}

TEST_F(SchemaScopeTest, AFailedRestorationNeverLeavesALockHeld) {
  struct Stubborn : zelk_testing_lm {
    using zelk_testing_lm::zelk_testing_lm;
    int sets = 0;
    // The first set (applying the scope's schema) succeeds and the second (the restore) throws.
    // Later calls succeed, because only the second one throws.
    void set_response_schema(zelk_inference::ResponseSchema schema) override {
      if (++sets == 2) throw zelk::RuntimeError("cannot restore");
      zelk_testing_lm::set_response_schema(std::move(schema));
    }
  };
  auto stubborn = std::make_shared<Stubborn>(zelk_testing_lm::Options{});
  auto c = std::make_shared<zelk_memory::MemoryLMComponent>(
      zelk_inference::LMComponentOptions{.lm_invoker = ValueList{stubborn, primary_}});
  // The body succeeded, so the restoration error is what reaches the caller.
  EXPECT_EQ(outcome([&] { use_mem0_response_schema(c, [] { return Value(1); }); }), "RuntimeError: cannot restore");
  EXPECT_FALSE(primary_->response_schema());  // the other restoration still ran
  // The body's own error wins over a restoration error.
  EXPECT_EQ(outcome([&] { use_mem0_response_schema(c, []() -> Value { throw zelk::ValueError("inside"); }); }),
            "ValueError: inside");
  // Another thread can take the locks afterwards.
  auto other = std::async(std::launch::async, [&] { return use_mem0_response_schema(c, [] { return Value(2); }); });
  EXPECT_EQ(other.get(), Value(2));
}

// The first scope holds its locks until `release` is set, so a second scope over the same invokers
// must wait.
TEST_F(SchemaScopeTest, ConcurrentScopesSharingAnInvokerRunOneAfterAnother) {
  auto c = component();
  std::promise<void> inside, release;
  auto release_future = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return use_mem0_response_schema(c, [&] {
      inside.set_value();
      release_future.wait();
      return Value(1);
    });
  });
  inside.get_future().wait();
  std::atomic<bool> second_entered{false};
  auto second = std::async(std::launch::async, [&] {
    return use_mem0_response_schema(c, [&] {
      second_entered = true;
      return Value(2);
    });
  });
  // At this point the second scope has neither entered nor finished, because the first still holds
  // the scope.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(second_entered);
  release.set_value();
  EXPECT_EQ(first.get(), Value(1));
  EXPECT_EQ(second.get(), Value(2));
  // After both scopes, primary_ is back to having no schema.
  EXPECT_FALSE(primary_->response_schema());
}

// When both an invoker and a component are configured, generate uses the component and the invoker
// is never called.
TEST(LlmAdapter, ComponentPathRunsInsideTheSchemaScopeAndWinsOverAnInvoker) {
  auto invoker = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{.answer = "unused"});
  struct Answering : zelk_memory::MemoryLMComponent {
    using MemoryLMComponent::MemoryLMComponent;
    zelk_inference::ResponseSchema seen;
    // Records the schema on its own invoker at call time, which proves the call happens inside the
    // schema scope. It answers with a "memories" list.
    zelk::aio::Task<Value> _invoke_lm(ValueMap kwargs) override {
      seen = lm_invoker().object_as<zelk::testing::ScriptedLMInvoker>()->response_schema();
      co_return Value(ValueMap{{"memories", ValueList{ValueMap{{"id", "0"}, {"event", "NONE"}}}}});
    }
  };
  auto scoped = std::make_shared<zelk_testing_lm>(zelk_testing_lm::Options{});
  auto component = std::make_shared<Answering>(zelk_inference::LMComponentOptions{.lm_invoker = scoped});
  Mem0ZelkInferenceLLM adapter(std::make_shared<ZelkInferenceLlmConfig>(
      ZelkInferenceLlmConfigArgs{.lm_invoker = invoker, .lm_component = component}));
  std::string text = adapter.generate(json(R"([{"role": "user", "content": "Decide each \"event\""}])"),
                                      {.response_format = json(R"({"type": "json_object"})"), .kwargs = ValueMap{{"k", 1}}});
  // The adapter's text renames the component's "memories" key to "memory".
  EXPECT_EQ(text, R"({"memory": [{"id": "0", "event": "NONE"}]})");
  EXPECT_TRUE(component->seen);
  // The scoped invoker's schema is removed again after generate.
  EXPECT_FALSE(scoped->response_schema());
  EXPECT_TRUE(invoker->calls().empty());
  // Direct validation still rejects this config even though generate worked, because both an
  // invoker and a component are set.
  EXPECT_EQ(outcome([&] { adapter._validate_config(); }),
            "ValueError: Only one of `lm_invoker` or `lm_component` may be provided");
}

}  // namespace
