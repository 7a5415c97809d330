/*
 * Tests how a backend configuration is routed to an adapter and turned into a memory client. The
 * resolver tests put a scoped list of RecordingAdapter instances in place of the registered
 * adapters. That lets them count which adapters were asked and which options and configuration
 * each build received. The Mem0 tests call the real Mem0 adapter and inspect the Mem0SDKClient it
 * returns. Every input first goes through backend_of, so mappings, texts, lists, numbers, null and
 * configuration objects all reach adapters as one BackendConfig. The last test drives
 * build_from_env and checks that its configuration, instruction and environment timeout reach the
 * chosen adapter.
 */
#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"
#include "backends.hpp"
#include <zelk_memory/memory_client.hpp>
#include <zelk_memory/config.hpp>
#include "clients/mem0/sdk/mem0_sdk_client.hpp"
#include <zelk_testing/env_guard.hpp>

namespace {

namespace backends = zelk_memory::backends;
using zelk_memory::config::BackendConfig;
namespace m0 = zelk_memory::backends::mem0;
using construction_test::error_of;
using construction_test::FakeInvoker;
using construction_test::public_payload;
using construction_test::section;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using zelk_memory::builder::memory_manager::MemoryManagerConfig;
using zelk_memory::clients::mem0::sdk::Mem0SDKClient;

using Keys = std::vector<std::string>;

// The caller's configuration as the adapters are handed it; anything read as no configuration
// stands here for a value no adapter serves.
BackendConfig backend_of(const backends::MemoryConfigInput& config) {
  // resolve_memory_config runs before any adapter sees the input, so adapters get the resolved
  // form and payload rather than the raw value; the resolver test checks both on built_config.
  return zelk_memory::config::resolve_memory_config(config).backend.value_or(BackendConfig{});
}

// Accepts what its predicate accepts and records what it is asked and handed.
struct RecordingAdapter : backends::BaseMemoryBackendAdapter {
  // The predicate alone decides acceptance, so a test can make an adapter accept everything,
  // nothing, or only mappings with a chosen key.
  explicit RecordingAdapter(std::function<bool(const BackendConfig&)> accepts)
      : accepts(std::move(accepts)) {}

  std::string_view backend_key() const override { return "recording"; }
  bool can_handle_config(const BackendConfig& config) const override {
    // Counting calls lets a test prove the resolver stopped asking once an earlier adapter
    // accepted.
    ++asked;
    return accepts(config);
  }
  std::shared_ptr<zelk_memory::clients::BaseMemoryClient> build_configured_client(
      const BackendConfig& config,
      backends::ConfiguredClientOptions options) const override {
    // Options are appended in call order, so built_with[1] belongs to the second build through
    // this adapter.
    built_with.push_back(options);
    built_config = config;
    // No client is returned; the tests look only at what was recorded.
    return nullptr;
  }

  std::function<bool(const BackendConfig&)> accepts;
  // The recording fields are mutable because the overridden methods are const.
  mutable int asked = 0;
  mutable std::vector<backends::ConfiguredClientOptions> built_with;
  mutable BackendConfig built_config;
};

std::shared_ptr<RecordingAdapter> adapter_accepting(bool accepts) {
  return std::make_shared<RecordingAdapter>([accepts](const auto&) { return accepts; });
}

// The backend key defaults to "mem0"; CanHandleConfig expects the same payload under the key
// "other" to be rejected.
std::shared_ptr<const MemoryManagerConfig> config_object(ValueMap payload,
                                                         std::string backend_key = "mem0",
                                                         std::optional<ValueMap> options = {}) {
  return std::make_shared<const MemoryManagerConfig>(payload, std::move(backend_key), options);
}

std::shared_ptr<Mem0SDKClient> build_sdk_client(const backends::MemoryConfigInput& config,
                                                backends::ConfiguredClientOptions options = {}) {
  // A fresh Mem0BackendAdapter is called directly, so whatever adapters a scope has installed play
  // no part here.
  auto client = m0::Mem0BackendAdapter().build_configured_client(backend_of(config), std::move(options));
  // The cast gives null if the adapter built some other client type; EXPECT_NE only records the
  // failure, so callers follow with ASSERT_NE before using the result.
  auto sdk_client = std::dynamic_pointer_cast<Mem0SDKClient>(client);
  EXPECT_NE(sdk_client, nullptr);
  return sdk_client;
}

// ---- resolver ----

TEST(ResolverTest, FirstAcceptingAdapterBuildsAndLaterOnesAreNotAsked) {
  auto rejecting = adapter_accepting(false);
  auto first = adapter_accepting(true);
  auto second = adapter_accepting(true);
  // Order matters: the resolver asks the adapters in this order and stops at the first that
  // accepts, so only rejecting and first are asked.
  backends::detail::ScopedConfigBackendAdapters scope({rejecting, first, second});

  const BackendConfig config = backend_of(Value(ValueMap{{"anything", 1}}));
  EXPECT_EQ(backends::resolve_config_backend_adapter(config), first);
  EXPECT_EQ(rejecting->asked, 1);
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);

  backends::build_configured_memory_client(config);
  ASSERT_EQ(first->built_with.size(), 1u);
  // With no options passed, the adapter is expected to receive no instruction and a 30-second
  // timeout.
  EXPECT_EQ(first->built_with[0].instruction, std::nullopt);
  EXPECT_EQ(first->built_with[0].timeout_sec, 30);
  EXPECT_EQ(first->built_config.form, BackendConfig::Form::mapping);
  EXPECT_EQ(first->built_config.payload, (ValueMap{{"anything", 1}}));

  // This second build appends to built_with, and second is still never used.
  backends::build_configured_memory_client(config, {.instruction = "Keep it short", .timeout_sec = 10});
  EXPECT_EQ(first->built_with[1].instruction, "Keep it short");
  EXPECT_EQ(first->built_with[1].timeout_sec, 10);
  EXPECT_TRUE(second->built_with.empty());
}

TEST(ResolverTest, ConfigurationNoAdapterAcceptsFailsBeforeAnythingIsBuilt) {
  auto rejecting = adapter_accepting(false);
  backends::detail::ScopedConfigBackendAdapters scope({rejecting});
  const std::string no_adapter =
      "ValueError: No configured memory backend adapter can handle the provided config";
  // These are a mapping holding only two public sections, a text, a list, a number and null, and
  // every one is expected to fail.
  for (const Value& config : {Value(ValueMap{{"memory_store", 1}, {"embedding", 1}}),
                              Value("llm"), Value(ValueList{"llm"}), Value(1), Value()}) {
    EXPECT_EQ(error_of([&] { backends::build_configured_memory_client(backend_of(config)); }), no_adapter);
  }
  // The failure comes from resolution itself, so no adapter's build is ever reached.
  EXPECT_TRUE(rejecting->built_with.empty());
}

TEST(ResolverTest, LibraryAdapterIsOneSharedMem0Adapter) {
  // No scope is set here, so the library's own adapters answer; a native mapping and a
  // configuration object are both expected to resolve to the very same adapter instance.
  auto a = backends::resolve_config_backend_adapter(backend_of(Value(ValueMap{{"llm", section("openai")}})));
  auto b = backends::resolve_config_backend_adapter(backend_of(config_object(public_payload())));
  EXPECT_EQ(a, b);
  ASSERT_NE(std::dynamic_pointer_cast<const m0::Mem0BackendAdapter>(a), nullptr);
  EXPECT_EQ(a->backend_key(), "mem0");
}

TEST(ResolverTest, ContractBodiesAreNotImplemented) {
  // Each override calls the base body explicitly, so the test reaches the base class behaviour;
  // both calls should throw NotImplementedError with an empty message.
  struct CallsBase : backends::BaseMemoryBackendAdapter {
    std::string_view backend_key() const override { return "base"; }
    bool can_handle_config(const BackendConfig& config) const override {
      return BaseMemoryBackendAdapter::can_handle_config(config);
    }
    std::shared_ptr<zelk_memory::clients::BaseMemoryClient> build_configured_client(
        const BackendConfig& config,
        backends::ConfiguredClientOptions options) const override {
      return BaseMemoryBackendAdapter::build_configured_client(config, options);
    }
  } adapter;
  EXPECT_EQ(error_of([&] { adapter.can_handle_config({}); }), "NotImplementedError: ");
  EXPECT_EQ(error_of([&] { adapter.build_configured_client({}, {}); }), "NotImplementedError: ");
}

// ---- Mem0 adapter ----

TEST(Mem0AdapterTest, CanHandleConfig) {
  // Two public sections alone are rejected, while adding llm or using any engine-native key such
  // as llm or vector_store is accepted. An empty mapping, scalars, lists and a null object are all
  // refused.
  const struct {
    const char* label;
    backends::MemoryConfigInput config;
    bool accepted;
  } cases[] = {
      {"object mem0", config_object(public_payload()), true},
      {"object other backend", config_object(public_payload(), "other"), false},
      {"null object", std::shared_ptr<const MemoryManagerConfig>(), false},
      {"none", Value(), false},
      {"empty mapping", Value(ValueMap{}), false},
      {"text", Value("llm"), false},
      {"list", Value(ValueList{"llm"}), false},
      {"number", Value(3), false},
      {"two public sections", Value(ValueMap{{"memory_store", 1}, {"embedding", 1}}), false},
      {"three public sections", Value(ValueMap{{"memory_store", 1}, {"embedding", 1}, {"llm", 1}}), true},
      {"llm alone", Value(ValueMap{{"llm", section("openai")}}), true},
      {"vector_store and llm", Value(ValueMap{{"vector_store", 1}, {"llm", 1}}), true},
  };
  const m0::Mem0BackendAdapter adapter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(adapter.can_handle_config(backend_of(c.config)), c.accepted);
  }
}

TEST(Mem0AdapterTest, ConfigurationObjectCompilesItsSectionsAndBackendOptions) {
  ValueMap payload = public_payload();
  payload.set("reranker", section("zelk_retrieval_similarity"));
  // The options carry version and history_db_path through, and give disable_graph as the text
  // "no". knowledge_graph and memory_input_guardrail have no place in the result.
  auto client = build_sdk_client(config_object(
      payload, "mem0",
      ValueMap{{"version", "v1.0"},
               {"history_db_path", "/data/h.db"},
               {"disable_graph", "no"},
               {"knowledge_graph", ValueMap{{"enabled", true}}},
               {"memory_input_guardrail", ValueMap{{"provider", "zelk_guardrail_phrase_matcher"}}}}));
  ASSERT_NE(client, nullptr);
  // memory_store and embedding come out as vector_store and embedder. disable_graph "no" becomes
  // zelk_disable_mem0_graph false. The similarity reranker is dropped.
  EXPECT_EQ(client->raw_config, (ValueMap{{"version", "v1.0"},
                                          {"history_db_path", "/data/h.db"},
                                          {"zelk_disable_mem0_graph", false},
                                          {"vector_store", payload.at("memory_store")},
                                          {"embedder", payload.at("embedding")},
                                          {"llm", payload.at("llm")}}));
  // Order is checked on its own: the three root keys come first, then the sections in a fixed
  // order.
  EXPECT_EQ(client->raw_config.keys(), (Keys{"version", "history_db_path", "zelk_disable_mem0_graph",
                                             "vector_store", "embedder", "llm"}));
}

// The payload's own version "v9" and knowledge_graph are not root options, so they are dropped and
// the defaults v1.1, ":memory:" and true fill the root keys.
TEST(Mem0AdapterTest, PublicMappingCompilesWithDefaultOptions) {
  ValueMap payload = public_payload();
  payload.set("reranker", section("zelk_retrieval_similarity"));
  payload.set("knowledge_graph", ValueMap{{"enabled", true}});
  payload.set("version", "v9");
  auto client = build_sdk_client(Value(payload));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->raw_config.keys(), (Keys{"version", "history_db_path", "zelk_disable_mem0_graph",
                                             "vector_store", "embedder", "llm"}));
  EXPECT_EQ(client->raw_config.at("version"), Value("v1.1"));
  EXPECT_EQ(client->raw_config.at("history_db_path"), Value(":memory:"));
  EXPECT_EQ(client->raw_config.at("zelk_disable_mem0_graph"), Value(true));
}

// An engine-native mapping is copied without a key added, changed or removed; runtime objects
// of its "llm" section stay shared.
TEST(Mem0AdapterTest, EngineNativeMappingIsCopiedUnchanged) {
  auto lm_invoker = std::make_shared<FakeInvoker>();
  const ValueMap native{{"vector_store", section("elasticsearch", {{"host", "es"}})},
                        {"llm", section("zelk_inference", {{"lm_invoker", lm_invoker}})}};
  auto client = build_sdk_client(Value(native));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->raw_config, native);
  EXPECT_EQ(client->raw_config.keys(), (Keys{"vector_store", "llm"}));
  EXPECT_EQ(client->raw_config.at("llm").as_map().at("config").as_map().at("lm_invoker").as_object(),
            lm_invoker);
}

TEST(Mem0AdapterTest, InstructionAndTimeoutReachTheClient) {
  // Only llm is present, which makes this an engine-native mapping, so it is passed through rather
  // than compiled.
  const Value native(ValueMap{{"llm", section("openai")}});
  auto defaults = build_sdk_client(native);
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->timeout_sec, 30);
  // The instruction is not written into raw_config as custom_instructions; it is kept only on the
  // client's instruction field.
  EXPECT_FALSE(defaults->raw_config.contains("custom_instructions"));

  auto given = build_sdk_client(native, {.instruction = "Only food", .timeout_sec = 10});
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->instruction, "Only food");
  EXPECT_EQ(given->timeout_sec, 10);
  EXPECT_EQ(given->client(), nullptr);  // the engine is built on the first operation only
}

TEST(Mem0AdapterTest, CompileFailures) {
  struct Probe : m0::Mem0BackendAdapter {
    using Mem0BackendAdapter::_compile_config;
  } adapter;
  // This mapping is neither a full public payload nor engine-native, so compiling it is expected
  // to fail.
  EXPECT_EQ(error_of([&] { adapter._compile_config(backend_of(Value(ValueMap{{"memory_store", 1}, {"embedding", 1}}))); }),
            "ValueError: Unsupported configured memory payload for Mem0 backend");
  EXPECT_EQ(error_of([&] {
              // An unreadable disable_graph fails during the build, after the adapter has already
              // accepted the configuration.
              adapter.build_configured_client(
                  backend_of(config_object(public_payload(), "mem0", ValueMap{{"disable_graph", "maybe"}})));
            }),
            "ValueError: disable_graph must be a boolean value");
}

// ---- the configuration road of build_from_env ----

TEST(ConfigurationRoadTest, HandsConfigInstructionAndEnvironmentTimeoutToTheResolver) {
  auto recording = std::make_shared<RecordingAdapter>([](const BackendConfig& config) {
    // Only mappings containing test_backend are accepted, and this is the only adapter in scope,
    // so it must be the one chosen.
    return config.form == BackendConfig::Form::mapping && config.payload.contains("test_backend");
  });
  backends::detail::ScopedConfigBackendAdapters scope({recording});
  zelk::testing::EnvGuard env;
  // The timeout text has spaces around it yet is expected to arrive as 12. The unset API key and
  // unknown provider do not stop build_from_env from taking the configuration route.
  env.set("TIMEOUT_SEC", " 12 ").unset("MEM0_API_KEY").set("MEMORY_PROVIDER", "unknown");

  zelk_memory::builder::build_from_env({.api_key = "ignored",
                                        .instruction = "Be brief",
                                        .host = "http://ignored",
                                        .config = Value(ValueMap{{"test_backend", true}})});
  ASSERT_EQ(recording->built_with.size(), 1u);
  EXPECT_EQ(recording->built_with[0].instruction, "Be brief");
  EXPECT_EQ(recording->built_with[0].timeout_sec, 12);
  EXPECT_EQ(recording->built_config.payload, (ValueMap{{"test_backend", true}}));
}

}  // namespace
