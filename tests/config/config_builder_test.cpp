/*
 * Tests MemoryManagerConfigBuilder and MemoryManagerConfig with the default variables cleared
 * before each test. Unwritten memory_store, embedding and llm sections fall back to defaults read
 * from the environment. A default that succeeds is stored in the builder and reused by later
 * builds, even after a failed build or a changed environment. Built configs hand out isolated
 * copies of their payload and backend options while sharing runtime invokers, and backend options
 * can be merged or replaced per key.
 */
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include <zelk/errors.hpp>
#include "backends/mem0/defaults.hpp"
#include "builder/memory_manager.hpp"

namespace {

namespace mm = zelk_memory::builder::memory_manager;
using config_test::FakeEMInvoker;
using config_test::FakeLMInvoker;
using config_test::object_at;
using zelk::Value;
using zelk::ValueMap;

class ConfigBuilderTest : public ::testing::Test {
 protected:
  // Unsets every variable the defaults read, so no test sees values from the surrounding
  // environment.
  void SetUp() override { config_test::unset_default_env(env_); }

  zelk::testing::EnvGuard env_;
};

// Returns the runtime object at payload[section].config[field], or nullptr when the value there is
// not an object; a missing level throws from at().
const zelk::RuntimeObject* section_object(const ValueMap& payload, const char* section,
                                          const char* field) {
  return object_at(payload.at(section).as_map().at("config").as_map().at(field));
}

TEST_F(ConfigBuilderTest, EmptyBuilderTakesEveryRequiredSectionFromTheEnvironment) {
  config_test::set_default_env(env_);
  auto config = mm::MemoryManagerConfig::builder().build();
  ValueMap payload = config->to_dict();
  // Keys follow the order memory_store, embedding, llm; reranker appears only when written.
  EXPECT_EQ(payload.keys(), (std::vector<std::string>{"memory_store", "embedding", "llm"}));
  EXPECT_EQ(payload.at("memory_store").as_map().at("provider"), Value("elasticsearch"));
  EXPECT_EQ(payload.at("memory_store").as_map().at("config").as_map().at("host"), Value("es.local"));
  EXPECT_EQ(payload.at("embedding").as_map().at("provider"), Value("zelk_inference"));
  EXPECT_EQ(payload.at("llm").as_map().at("provider"), Value("zelk_inference"));
  EXPECT_EQ(payload.at("llm").as_map().keys(), (std::vector<std::string>{"provider", "config"}));
  EXPECT_EQ(config->get_backend_key(), "mem0");
  EXPECT_EQ(config->get_backend_options(),
            zelk_memory::backends::mem0::build_default_mem0_backend_options());
}

TEST_F(ConfigBuilderTest, WrittenSectionsAreNeverReplacedOrInspected) {
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  // The written sections need no variables, and the custom provider with an empty config is stored
  // as given, neither checked nor filled from defaults.
  ValueMap payload = b.build()->to_dict();  // every variable unset
  EXPECT_EQ(payload.at("memory_store"), Value(ValueMap{{"provider", "custom"}, {"config", ValueMap{}}}));
  EXPECT_EQ(payload.at("llm").as_map().at("provider"), Value("openai"));
}

TEST_F(ConfigBuilderTest, FailedDefaultLeavesEarlierDefaultsInTheBuilder) {
  mm::MemoryManagerConfigBuilder b;
  try {
    b.build();
    FAIL() << "no error";
  } catch (const zelk::ValueError& e) {
    // With nothing set, the store is the first default to fail, so its host variable is the one
    // named.
    EXPECT_STREQ(e.what(), "Missing required environment variable: ELASTICSEARCH_HOST");
  }
  config_test::set_default_env(env_);
  env_.unset("OPENAI_API_KEY");
  EXPECT_THROW(b.build(), zelk::ValueError);  // the store is defaulted, then the embedding fails

  // The store section from the failed build stays: a changed host is not read again.
  config_test::set_default_env(env_);
  env_.set("ELASTICSEARCH_HOST", "other");
  auto config = b.build();
  EXPECT_EQ(config->to_dict().at("memory_store").as_map().at("config").as_map().at("host"),
            Value("es.local"));
}

TEST_F(ConfigBuilderTest, DefaultsAreReadOnceAndTheirInvokersShared) {
  config_test::set_default_env(env_);
  mm::MemoryManagerConfigBuilder b;
  auto first = b.build();
  // Removing variables after the first build cannot break the second: every default was already
  // stored, so both builds show the same invoker pointers.
  env_.unset("OPENAI_API_KEY").unset("ELASTICSEARCH_HOST");
  auto second = b.build();
  ValueMap one = first->to_dict();
  ValueMap two = second->to_dict();
  EXPECT_EQ(one, two);
  EXPECT_EQ(section_object(one, "llm", "lm_invoker"), section_object(two, "llm", "lm_invoker"));
  EXPECT_EQ(section_object(one, "embedding", "em_invoker"),
            section_object(two, "embedding", "em_invoker"));
  // build_config gives the same payload that to_dict gives on a built config.
  EXPECT_EQ(b.build_config(), two);

  // A section written after a build replaces the default for later builds only.
  b.llm.register_(std::make_shared<FakeLMInvoker>());
  // The earlier config keeps its own payload, unaffected by the later change to the builder.
  EXPECT_EQ(first->to_dict(), one);
  EXPECT_NE(section_object(b.build()->to_dict(), "llm", "lm_invoker"),
            section_object(one, "llm", "lm_invoker"));
}

TEST_F(ConfigBuilderTest, StoredAndReturnedPayloadsAreIsolatedCopies) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  ValueMap embedding{{"em_invoker", invoker}, {"invoke_kwargs", ValueMap{{"user", "u"}}}};
  ValueMap guard{{"provider", "p"}, {"config", ValueMap{{"banned_phrases", zelk::ValueList{"x"}}}}};
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  b.set_provider_config("embedding", "zelk_inference", embedding)
      .set_backend_option("memory_input_guardrail", guard);
  // The caller's maps are edited after being handed in, yet the built payload keeps the old
  // values: nested maps were copied while the invoker pointer was kept.
  embedding.at("invoke_kwargs").as_map().set("user", "changed");
  guard.at("config").as_map().set("banned_phrases", zelk::ValueList{});

  auto config = b.build();
  ValueMap payload = config->to_dict();
  EXPECT_EQ(payload.at("embedding").as_map().at("config").as_map().at("invoke_kwargs"),
            Value(ValueMap{{"user", "u"}}));
  EXPECT_EQ(section_object(payload, "embedding", "em_invoker"), invoker.get());
  EXPECT_EQ(config->get_backend_options().at("memory_input_guardrail").as_map().at("config"),
            Value(ValueMap{{"banned_phrases", zelk::ValueList{"x"}}}));

  // Mutating maps returned by to_dict and get_backend_options does not reach the config, which
  // returns a fresh copy on each call.
  payload.at("embedding").as_map().set("provider", "changed");
  ValueMap options = config->get_backend_options();
  options.erase("version");
  EXPECT_EQ(config->to_dict().at("embedding").as_map().at("provider"), Value("zelk_inference"));
  EXPECT_TRUE(config->get_backend_options().contains("version"));

  // A snapshot rebuilt from the accessors is equal, independent, and shares the invoker.
  mm::MemoryManagerConfig snapshot(config->to_dict(), config->get_backend_key(),
                                   config->get_backend_options());
  EXPECT_EQ(snapshot.to_dict(), config->to_dict());
  EXPECT_EQ(section_object(snapshot.to_dict(), "embedding", "em_invoker"), invoker.get());
}

TEST_F(ConfigBuilderTest, KnowledgeGraphInvokerSurvivesEveryReadAndBuild) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  b.knowledge_graph.text_to_graph.register_(invoker);
  auto first = b.build();
  auto second = b.build();
  // first is read twice to show that reading backend options neither consumes nor drops the stored
  // invoker.
  for (const auto& config : {first, first, second}) {
    ValueMap kg = config->get_backend_options().at("knowledge_graph").as_map();
    EXPECT_EQ(object_at(kg.at("text_to_graph").as_map().at("lm_invoker")), invoker.get());
  }
}

TEST_F(ConfigBuilderTest, BackendOptionsMergeOrReplace) {
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  // Two merges combine text_to_graph into a and b; merging a map onto the string custom replaces
  // it, since a non-map base value loses to the incoming one.
  b.merge_backend_option("knowledge_graph", ValueMap{{"text_to_graph", ValueMap{{"a", 1}}}})
      .merge_backend_option("knowledge_graph", ValueMap{{"text_to_graph", ValueMap{{"b", 2}}}})
      .set_backend_option("custom", "text")
      .merge_backend_option("custom", ValueMap{{"c", 3}});
  ValueMap options = b.build()->get_backend_options();
  EXPECT_EQ(options.at("knowledge_graph"),
            Value(ValueMap{{"text_to_graph", ValueMap{{"a", 1}, {"b", 2}}}}));
  EXPECT_EQ(options.at("custom"), Value(ValueMap{{"c", 3}}));

  // set_backend_option replaces the whole entry, discarding the merged text_to_graph.
  b.set_backend_option("knowledge_graph", ValueMap{{"graph_data_store", ValueMap{}}});
  EXPECT_EQ(b.build()->get_backend_options().at("knowledge_graph"),
            Value(ValueMap{{"graph_data_store", ValueMap{}}}));
}

TEST_F(ConfigBuilderTest, SectionsAreReplacedWholeAndRerankerOnlyWhenWritten) {
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  EXPECT_FALSE(b.build_config().contains("reranker"));
  // A second memory_store write replaces the whole section and keeps its first position; reranker
  // is appended after llm.
  b.set_provider_config("memory_store", "second", ValueMap{{"x", 1}});
  b.set_provider_config("reranker", "r", ValueMap{});
  ValueMap payload = b.build_config();
  EXPECT_EQ(payload.at("memory_store"), Value(ValueMap{{"provider", "second"}, {"config", ValueMap{{"x", 1}}}}));
  EXPECT_EQ(payload.keys(), (std::vector<std::string>{"memory_store", "embedding", "llm", "reranker"}));
}

TEST_F(ConfigBuilderTest, ConversationStorePathIsValidatedThenStoredTrimmed) {
  mm::MemoryManagerConfigBuilder b;
  config_test::write_required_sections(b);
  auto history = [&b] { return b.build()->get_backend_options().at("history_db_path"); };
  // Returns the builder for chaining and stores the path with surrounding spaces trimmed.
  EXPECT_EQ(&b.conversation_store_path(" /tmp/zelk-history.db "), &b);
  EXPECT_EQ(history(), Value("/tmp/zelk-history.db"));
  // A path with a .. segment throws ValueError and leaves the earlier path in place.
  EXPECT_THROW(b.conversation_store_path("/tmp/../etc/db"), zelk::ValueError);
  EXPECT_EQ(history(), Value("/tmp/zelk-history.db"));
  // The special path :memory: is accepted as is.
  b.conversation_store_path(":memory:");
  EXPECT_EQ(history(), Value(":memory:"));
}

TEST_F(ConfigBuilderTest, ConfigurationObjectTakesWhatItIsGiven) {
  // A config built from a payload alone gets backend key mem0 and empty options, and the payload
  // is not validated.
  mm::MemoryManagerConfig payload_only(ValueMap{{"anything", 1}});
  EXPECT_EQ(payload_only.get_backend_key(), "mem0");
  EXPECT_TRUE(payload_only.get_backend_options().empty());
  EXPECT_EQ(payload_only.to_dict(), (ValueMap{{"anything", 1}}));
  // Any backend key text is kept without checking whether a backend serves it.
  mm::MemoryManagerConfig other(ValueMap{}, "not-served", ValueMap{});
  EXPECT_EQ(other.get_backend_key(), "not-served");
  EXPECT_TRUE(other.get_backend_options().empty());
}

}  // namespace
