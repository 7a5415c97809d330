// The embedder bridge and its output normaliser, and the engine's "zelk_inference" providers end
// to end: fact extraction, update decision and embeddings through a host's OpenAI-compatible
// invokers against the model stand-in.
#include "fixture.hpp"

#include <mutex>
#include <thread>

#include <zelk/aio/thread_name.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/configs/base.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk/py/str.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding_normalizer.hpp"
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/invoker_doubles.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

using namespace inference_test;
using namespace zelk_memory::clients::mem0::sdk;
using zelk::testing::ScriptedEMInvoker;

struct Array : zelk::RuntimeObject, zelk_inference::ArrayLike {
  Value items;
  explicit Array(Value v) : items(std::move(v)) {}
  Value tolist() const override { return items; }
  std::string type_name() const override { return "ndarray"; }
};
// Exposes named fields from a map. A name that is absent yields an empty optional, which is
// different from a field that is present but null.
struct Wrapper : zelk::RuntimeObject, zelk_inference::EmbeddingFields {
  ValueMap fields;
  explicit Wrapper(ValueMap f) : fields(std::move(f)) {}
  std::optional<Value> field(std::string_view name) const override {
    const Value* v = fields.find(name);
    return v ? std::optional<Value>(*v) : std::nullopt;
  }
  std::string type_name() const override { return "EmbeddingResult"; }
};
// A numpy-like scalar that converts to 0.25.
struct Scalar : zelk::RuntimeObject, zelk_inference::ConvertsToFloat {
  double to_float() const override { return 0.25; }
  std::string type_name() const override { return "float32"; }
};

// Traced cases for the normaliser. Booleans become 1.0 and 0.0, and " 0.5 " parses to 0.5. In a
// wrapper, a null "embedding" falls through to "vector", "embedding" wins over "vectors", and a
// single-entry "embeddings" is unwrapped. A list holding exactly one inner list is unwrapped, but
// a second entry of any kind counts as multiple vectors. Deeper nesting, a 2-D array, or an array
// or wrapper inside a list is a TypeError. Maps, ints, strings and None are reported by their
// dict/int/str/NoneType names.
TEST(EmbeddingNormalizer, TakesOneVectorFromEveryAcceptedShape) {
  const std::string multiple = "ValueError: EM invoker returned multiple vectors; Mem0 embedder expects a single vector";
  auto wrap = [](ValueMap fields) { return Value(std::make_shared<Wrapper>(std::move(fields))); };
  auto array = [](Value items) { return Value(std::make_shared<Array>(std::move(items))); };
  struct Case {
    Value output;
    std::string expected;
  } cases[] = {
      {ValueList{0.5, 1}, "[0.5, 1.0]"},
      {ValueList{}, "[]"},
      {ValueList{Value(ValueList{})}, "[]"},
      {ValueList{true, false}, "[1.0, 0.0]"},
      {ValueList{" 0.5 ", 1}, "[0.5, 1.0]"},
      {ValueList{"x"}, "ValueError"},
      {ValueList{nullptr}, "TypeError"},
      {wrap({{"embedding", nullptr}, {"vector", ValueList{1, 2}}}), "[1.0, 2.0]"},
      {wrap({{"embedding", ValueList{3}}, {"vectors", ValueList{Value(ValueList{1}), Value(ValueList{2})}}}), "[3.0]"},
      {wrap({{"embeddings", ValueList{Value(ValueList{1, 2})}}}), "[1.0, 2.0]"},
      {wrap({{"vectors", ValueList{Value(ValueList{1}), Value(ValueList{2})}}}), multiple},
      {wrap({{"embedding", wrap({{"embedding", ValueList{1}}})}}), "TypeError: Unsupported embedding output type: EmbeddingResult"},
      {array(ValueList{1, 2}), "[1.0, 2.0]"},
      {array(ValueList{Value(ValueList{1, 2})}), "TypeError"},
      {ValueList{Value(ValueList{1, 2})}, "[1.0, 2.0]"},
      {ValueList{Value(ValueList{1, 2}), Value(ValueList{3, 4})}, multiple},
      {ValueList{Value(ValueList{1, 2}), 3}, multiple},
      {ValueList{Value(ValueList{Value(ValueList{1, 2})})}, "TypeError: Unsupported embedding output type: list"},
      {ValueList{array(ValueList{1})}, "TypeError"},
      {ValueList{Value(std::make_shared<Scalar>())}, "[0.25]"},
      {ValueList{wrap({{"embedding", ValueList{1}}})}, "TypeError"},
      {ValueMap{{"embedding", ValueList{1}}}, "TypeError: Unsupported embedding output type: dict"},
      {Value(3), "TypeError: Unsupported embedding output type: int"},
      {Value("1,2"), "TypeError: Unsupported embedding output type: str"},
      {Value(), "TypeError: Unsupported embedding output type: NoneType"},
  };
  // A failing case compares only a prefix, so entries such as "ValueError" match any message of
  // that error type.
  for (const Case& c : cases) {
    std::string got;
    // repr prints floats in the "[0.5, 1.0]" form used by the expected strings.
    std::string result = outcome([&] { got = zelk::py::repr(normalize_single_embedding_output(c.output)); });
    if (result == "ok") {
      EXPECT_EQ(got, c.expected) << zelk::py::repr(c.output);
    } else {
      EXPECT_EQ(result.substr(0, c.expected.size()), c.expected) << zelk::py::repr(c.output);
    }
  }
}

TEST(Embedder, CallsTheInvokerWithItsOwnOptionsAndResolvesTasks) {
  auto invoker = std::make_shared<ScriptedEMInvoker>(ScriptedEMInvoker::Options{
      .respond = [](const Value& content) { return Value(ValueList{Value(ValueList{static_cast<int>(content.as_string().size()), 1})}); },
      .asynchronous = true, .model_id = "", .model_name = "em-name"});
  ValueMap options{{"hyperparameters", ValueMap{{"dimensions", 8}}}};
  Mem0ZelkInferenceEmbedder embedder(ZelkInferenceEmbedderConfig::from_map(
      {{"em_invoker", invoker}, {"embedding_dims", 8}, {"invoke_kwargs", options}, {"region", "eu"}}));
  // Changed after construction; the first call's options show the embedder kept the map as it was
  // when built.
  options.set("later", 1);
  // The memory action "add" does not change the result.
  EXPECT_EQ(run([&] { return embedder.embed("four", "add"); }), (std::vector<double>{4.0, 1.0}));
  EXPECT_EQ(run([&] { return embedder.embed("four"); }), (std::vector<double>{4.0, 1.0}));
  ASSERT_EQ(invoker->calls().size(), 2u);
  EXPECT_EQ(invoker->calls()[0].options, std::optional<ValueMap>(ValueMap{{"hyperparameters", ValueMap{{"dimensions", 8}}}}));
  auto config = std::dynamic_pointer_cast<ZelkInferenceEmbedderConfig>(embedder.config());
  ASSERT_TRUE(config);
  // With an empty model_id, the model name "em-name" is used.
  EXPECT_EQ(config->model, std::optional<std::string>("em-name"));
  EXPECT_EQ(config->embedding_dims, std::optional<std::int64_t>(8));
  // The unknown "region" key lands in the config's options.
  EXPECT_EQ(config->options, (ValueMap{{"region", "eu"}}));

  auto plain = std::make_shared<ScriptedEMInvoker>(ScriptedEMInvoker::Options{.answer = ValueList{1}});
  Mem0ZelkInferenceEmbedder sync(std::make_shared<ZelkInferenceEmbedderConfig>(ZelkInferenceEmbedderConfigArgs{.em_invoker = plain}));
  EXPECT_EQ(run([&] { return sync.embed("x"); }), (std::vector<double>{1.0}));
  EXPECT_EQ(plain->calls()[0].options, std::nullopt);  // no options: none, not an empty map

  EXPECT_EQ(outcome([] { Mem0ZelkInferenceEmbedder(ZelkInferenceEmbedderConfig::from_map({{"em_invoker", nullptr}})); }),
            "ValueError: `em_invoker` parameter is required");
  EXPECT_EQ(outcome([] { Mem0ZelkInferenceEmbedder(); }), "ValueError: `em_invoker` parameter is required");
  // A non-invoker is accepted at construction but fails on every embed. The loop runs twice to
  // show the failure repeats.
  Mem0ZelkInferenceEmbedder no_invoke(ZelkInferenceEmbedderConfig::from_map({{"em_invoker", "not an invoker"}}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome([&] { run([&] { return no_invoke.embed("x"); }); }), "ValueError: em_invoker must expose a callable 'invoke' method");
  }
  // A "model" key inside options collides with the model keyword argument.
  EXPECT_EQ(outcome([] { ZelkInferenceEmbedderConfig({.options = ValueMap{{"model", "m"}}}); }),
            "TypeError: ZelkInferenceEmbedderConfig.__init__() got multiple values for keyword argument 'model'");
  // The engine's own conversion of the section (BaseEmbedderConfig) is read the same way.
  auto base = zelk::mem0::BaseEmbedderConfig::from_map(ValueMap{{"em_invoker", plain}, {"model", "m"}});
  EXPECT_EQ(run([&] { return Mem0ZelkInferenceEmbedder(base).embed("y"); }), (std::vector<double>{1.0}));
  // The embedder config accepts 12 provider names.
  EXPECT_EQ(ZelkInferenceAwareEmbedderConfig::SUPPORTED_PROVIDERS.size(), 12u);
}

// Installs what the engine patches install for the "zelk_inference" providers, for the length
// of a test: the registry entries and a configuration model that accepts the provider names.
class ZelkInferenceProviders {
 public:
  // Saves the current registry entries for "zelk_inference", then points both registries at this
  // package's classes.
  ZelkInferenceProviders() {
    auto& surface = zelk::mem0::EngineSurface::instance();
    llm_before_ = zelk::mem0::LlmFactory::provider_to_class()->get("zelk_inference");
    embedder_before_ = zelk::mem0::EmbedderFactory::provider_to_class()->get("zelk_inference");
    zelk::mem0::LlmFactory::provider_to_class()->set(
        "zelk_inference", zelk::mem0::LlmProviderEntry{std::string(MEM0_ZELK_INFERENCE_LLM_CLASS_PATH),
                                                       ZelkInferenceLlmConfig::config_class()});
    zelk::mem0::EmbedderFactory::provider_to_class()->set("zelk_inference",
                                                          std::string(MEM0_ZELK_INFERENCE_EMBEDDER_CLASS_PATH));
    // Derives a config model from the current one whose validators accept only the supported
    // provider names and raise ValidationError for any other or missing name.
    auto model = surface.memory_main_memory_config.get()->derive("PatchedMemoryConfig");
    auto accept = [](const std::set<std::string>& names) {
      return [&names](const std::optional<std::string>& provider, const Value& config) {
        if (!provider || names.count(*provider) == 0) throw zelk::ValidationError("unsupported provider");
        return config;
      };
    };
    model->validate_llm_config = accept(ZELK_INFERENCE_SUPPORTED_LLM_PROVIDERS);
    model->validate_embedder_config = accept(ZelkInferenceAwareEmbedderConfig::SUPPORTED_PROVIDERS);
    // exchange returns the previous model, which the destructor puts back.
    model_before_ = surface.memory_main_memory_config.exchange(model);
  }
  // Undoes the constructor: first the config model, then the LLM and embedder registry entries.
  ~ZelkInferenceProviders() {
    zelk::mem0::EngineSurface::instance().memory_main_memory_config.exchange(model_before_);
    if (llm_before_) zelk::mem0::LlmFactory::provider_to_class()->set("zelk_inference", *llm_before_);
    else zelk::mem0::LlmFactory::provider_to_class()->erase("zelk_inference");
    if (embedder_before_) zelk::mem0::EmbedderFactory::provider_to_class()->set("zelk_inference", *embedder_before_);
    else zelk::mem0::EmbedderFactory::provider_to_class()->erase("zelk_inference");
  }

 private:
  std::optional<std::optional<zelk::mem0::LlmProviderEntry>> llm_before_;
  std::optional<std::optional<std::string>> embedder_before_;
  zelk::mem0::MemoryConfigClassPtr model_before_;
};

TEST(EndToEnd, EngineExtractsFactsAndEmbedsThroughTheHostsOpenAIInvokers) {
  ZelkInferenceProviders providers;
  zelk::testing::OpenAIModelServer models;
  zelk::testing::register_fake_vector_store();
  zelk_inference::OpenAIInvokerOptions options{.api_key = "test-key", .base_url = models.base_url()};
  options.model_name = "gpt-4o-mini";
  // The same options are reused with a different model name for the chat and embedding invokers.
  auto lm = std::make_shared<zelk_inference::OpenAILMInvoker>(options);
  options.model_name = "text-embedding-3-small";
  auto em = std::make_shared<zelk_inference::OpenAIEMInvoker>(options);
  ValueMap config{
      {"vector_store", ValueMap{{"provider", "fake"}, {"config", ValueMap{}}}},
      {"llm", ValueMap{{"provider", "zelk_inference"}, {"config", ValueMap{{"lm_invoker", lm}}}}},
      {"embedder", ValueMap{{"provider", "zelk_inference"},
                            {"config", ValueMap{{"em_invoker", em}, {"embedding_dims", 64}}}}},
      {"history_db_path", ":memory:"},
  };
  // The model wraps its facts in prose and a fence; the decision comes back under "memories".
  models.script_chat_reply("Here you go:\n```json\n{\"facts\": [\"Likes green tea\"]}\n```");
  // Scripted replies are consumed in order: the first serves fact extraction and the second the
  // update decision.
  models.script_chat_reply("{\"memories\": [{\"id\": \"new\", \"text\": \"Likes green tea\", \"event\": \"ADD\"}]}");

  zelk::aio::EventLoop loop;
  auto engine = zelk::mem0::AsyncMemory::from_config(config);
  zelk::Json added = loop.run_until_complete(engine->add(
      zelk::Json::array({zelk::Json{{"role", "user"}, {"content", "I really like green tea"}}}), {.user_id = "u1"}));
  // The fenced fact was parsed and the "memories" decision was read, giving one ADD result.
  ASSERT_EQ(added["results"].size(), 1u) << added.dump();
  EXPECT_EQ(added["results"][0]["memory"], "Likes green tea");
  EXPECT_EQ(added["results"][0]["event"], "ADD");

  zelk::Json found = loop.run_until_complete(engine->search("green tea", {.filters = zelk::Json{{"user_id", "u1"}}, .top_k = 5}));
  ASSERT_EQ(found["results"].size(), 1u) << found.dump();
  EXPECT_EQ(found["results"][0]["memory"], "Likes green tea");

  // Requests are classified by path suffix to count chat and embedding calls.
  std::size_t embeddings = 0, chats = 0;
  for (const auto& request : models.requests()) {
    if (request.path.ends_with("embeddings")) ++embeddings;
    if (request.path.ends_with("chat/completions")) ++chats;
  }
  // There are exactly two chat calls: fact extraction and the update decision.
  EXPECT_EQ(chats, 2u);
  EXPECT_GE(embeddings, 2u);  // the fact on add, the query on search
}


// A host's EM invoker that tells where it ran: the call, and the task it answers.
class WhereEMInvoker : public zelk_inference::BaseEMInvoker {
 public:
  // Notes the calling thread under the lock, then hands the call to the base class.
  zelk_inference::InvokeResult call_invoke(Value content, std::optional<ValueMap> options) override {
    {
      std::lock_guard lock(mutex_);
      called_on_.push_back(std::this_thread::get_id());
    }
    return BaseEMInvoker::call_invoke(std::move(content), std::move(options));
  }
  // Notes the name of the thread awaiting the task and answers each content with an 8-element
  // vector of 0.5.
  zelk::aio::Task<std::vector<zelk_inference::Vector>> invoke(std::vector<std::string> contents,
                                                               zelk_inference::EMInvokeOptions) override {
    {
      std::lock_guard lock(mutex_);
      awaited_on_.push_back(zelk::aio::current_thread_name());
    }
    co_return std::vector<zelk_inference::Vector>(contents.size(), zelk_inference::Vector(8, 0.5));
  }
  std::string type_name() const override { return "WhereEMInvoker"; }
  std::vector<std::thread::id> called_on() const {
    std::lock_guard lock(mutex_);
    return called_on_;
  }
  std::vector<std::string> awaited_on() const {
    std::lock_guard lock(mutex_);
    return awaited_on_;
  }

 private:
  // Guards both lists, because calls arrive from worker threads while the test reads them.
  mutable std::mutex mutex_;
  std::vector<std::thread::id> called_on_;
  std::vector<std::string> awaited_on_;
};

TEST(EndToEnd, AHostsInvokersAreCalledFromAWorkerAndTheirTasksRunOnTheBackgroundLoop) {
  ZelkInferenceProviders providers;
  zelk::testing::register_fake_vector_store();
  std::mutex mutex;
  std::vector<std::thread::id> lm_called_on;
  // The first call answers with facts and the second with the decision under "memory". The calling
  // thread is recorded under the test's mutex.
  auto lm = std::make_shared<zelk::testing::ScriptedLMInvoker>(zelk::testing::ScriptedLMInvoker::Options{
      .respond = [&](const std::vector<zelk_inference::Message>&) -> Value {
        std::lock_guard lock(mutex);
        lm_called_on.push_back(std::this_thread::get_id());
        if (lm_called_on.size() == 1) return Value(R"({"facts": ["Likes tea"]})");
        return Value(R"({"memory": [{"id": "new", "text": "Likes tea", "event": "ADD"}]})");
      }});
  auto em = std::make_shared<WhereEMInvoker>();
  ValueMap config{
      {"vector_store", ValueMap{{"provider", "fake"}, {"config", ValueMap{}}}},
      {"llm", ValueMap{{"provider", "zelk_inference"}, {"config", ValueMap{{"lm_invoker", lm}}}}},
      {"embedder", ValueMap{{"provider", "zelk_inference"}, {"config", ValueMap{{"em_invoker", em}}}}},
      {"history_db_path", ":memory:"},
  };
  zelk::aio::EventLoop loop;
  auto engine = zelk::mem0::AsyncMemory::from_config(config);
  zelk::Json added = loop.run_until_complete(
      engine->add(zelk::Json::array({zelk::Json{{"role", "user"}, {"content", "I like tea"}}}), {.user_id = "u1"}));
  ASSERT_EQ(added["results"].size(), 1u) << added.dump();

  // The caller is the thread that runs the event loop. None of the invoker calls may happen on it.
  const auto caller = std::this_thread::get_id();
  ASSERT_EQ(lm_called_on.size(), 2u);
  for (const auto& id : lm_called_on) EXPECT_NE(id, caller);
  ASSERT_FALSE(em->called_on().empty());
  for (const auto& id : em->called_on()) EXPECT_NE(id, caller);
  // Every task is awaited on the thread named as the runtime loop.
  for (const auto& name : em->awaited_on()) EXPECT_EQ(name, "zelk-memory-mem0-runtime-loop");
}

}  // namespace
