/*
 * Tests the Mem0 configuration compiler directly. compile_public_payload_to_mem0_config turns a
 * public payload and optional backend options into an engine-native mapping: three root keys
 * first, then the known sections under their engine names. The helpers
 * should_forward_section_to_mem0 and parse_bool_option are checked next to the compiler.
 * looks_like_mem0_native_config, which decides native shape from keys alone, is checked as well.
 * Most tests walk a table of cases with SCOPED_TRACE labelling each one.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "backends/mem0/config_compiler.hpp"

namespace {

namespace m0 = zelk_memory::backends::mem0;
using construction_test::error_of;
using construction_test::FakeInvoker;
using construction_test::section;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

using Keys = std::vector<std::string>;

TEST(ConfigCompilerTest, EmptyPayloadGivesTheDefaultRootKeysOnly) {
  const ValueMap expected{
      {"version", "v1.1"}, {"history_db_path", ":memory:"}, {"zelk_disable_mem0_graph", true}};
  // Absent options and an empty options mapping are expected to give the same defaults.
  for (const std::optional<ValueMap>& options : {std::optional<ValueMap>(), std::optional(ValueMap{})}) {
    const ValueMap compiled = m0::compile_public_payload_to_mem0_config(ValueMap{}, options);
    EXPECT_EQ(compiled, expected);
    EXPECT_EQ(compiled.keys(), expected.keys());
  }
}

// Sections come out in the table's order whatever the payload's order, under their
// engine-native keys; payload keys outside the four public sections are never carried over.
TEST(ConfigCompilerTest, SectionsAreRenamedAndOrderedAndStrayKeysDropped) {
  const ValueMap payload{{"reranker", section("llm_reranker", {{"top_n", 3}})},
                         {"llm", section("openai", {{"model", "m"}})},
                         {"vector_store", section("qdrant")},
                         {"graph_store", section("neo4j")},
                         {"knowledge_graph", ValueMap{{"enabled", true}}},
                         {"embedding", section("openai", {{"model", "e"}})},
                         {"memory_store", section("elasticsearch", {{"host", "es"}})}};
  const ValueMap compiled = m0::compile_public_payload_to_mem0_config(payload);
  // graph_store and knowledge_graph are dropped, even though graph_store counts as a native key
  // when detecting shape.
  EXPECT_EQ(compiled.keys(), (Keys{"version", "history_db_path", "zelk_disable_mem0_graph",
                                   "vector_store", "embedder", "llm", "reranker"}));
  EXPECT_EQ(compiled.at("vector_store"), payload.at("memory_store"));
  EXPECT_EQ(compiled.at("embedder"), payload.at("embedding"));
  EXPECT_EQ(compiled.at("llm"), payload.at("llm"));
  EXPECT_EQ(compiled.at("reranker"), payload.at("reranker"));
}

// A missing section produces no key at all, not a null entry.
TEST(ConfigCompilerTest, MissingSectionsAreSimplyAbsent) {
  const ValueMap compiled = m0::compile_public_payload_to_mem0_config(
      ValueMap{{"memory_store", section("elasticsearch")}, {"llm", section("openai")}});
  EXPECT_EQ(compiled.keys(), (Keys{"version", "history_db_path", "zelk_disable_mem0_graph",
                                   "vector_store", "llm"}));
}

// Only a reranker mapping of exactly the library's similarity provider stays out.
TEST(ConfigCompilerTest, RerankerForwarding) {
  const struct {
    Value reranker;
    bool forwarded;
  } cases[] = {
      {section("zelk_retrieval_similarity", {{"em_invoker", std::make_shared<FakeInvoker>()}}), false},
      {section("Zelk_Retrieval_Similarity"), true},
      {section(" zelk_retrieval_similarity"), true},
      {ValueMap{{"config", ValueMap{}}}, true},
      {ValueMap{{"provider", nullptr}}, true},
      {section("llm_reranker"), true},
      {Value("zelk_retrieval_similarity"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zelk::Value(c.reranker).type_name());
    const ValueMap compiled =
        m0::compile_public_payload_to_mem0_config(ValueMap{{"reranker", c.reranker}});
    EXPECT_EQ(compiled.contains("reranker"), c.forwarded);
    EXPECT_EQ(m0::detail::should_forward_section_to_mem0("reranker", c.reranker), c.forwarded);
  }
  // The rule applies only to the section named reranker; the same provider under llm is forwarded.
  EXPECT_TRUE(m0::detail::should_forward_section_to_mem0("llm", section("zelk_retrieval_similarity")));
}

// A present option is taken as it is, none included; defaults only fill absent ones. Options
// other than the three root options never reach the result.
TEST(ConfigCompilerTest, RootValuesComeFromTheBackendOptions) {
  const ValueMap options{{"memory_input_guardrail", ValueMap{{"provider", "x"}}},
                         {"knowledge_graph", ValueMap{{"enabled", true}}},
                         {"disable_graph", "off"},
                         {"history_db_path", "/data/history.db"},
                         {"custom", 1},
                         {"version", nullptr}};
  // disable_graph "off" becomes false, and a null version is kept as null rather than replaced by
  // the default.
  const ValueMap compiled = m0::compile_public_payload_to_mem0_config(ValueMap{}, options);
  EXPECT_EQ(compiled, (ValueMap{{"version", nullptr},
                                {"history_db_path", "/data/history.db"},
                                {"zelk_disable_mem0_graph", false}}));
  EXPECT_EQ(compiled.keys(), (Keys{"version", "history_db_path", "zelk_disable_mem0_graph"}));
}

TEST(ConfigCompilerTest, DisableGraphOptionIsReadAsABoolean) {
  // Accepted: booleans, the integers 0 and 1, and the texts yes, no, on, off, 1 and 0 in any case
  // with surrounding whitespace, tabs and newlines included. Other integers, 1.0, empty text,
  // single letters, null and lists fail.
  const struct {
    Value option;
    std::string outcome;  // "true", "false" or the error
  } cases[] = {
      {true, "true"},
      {false, "false"},
      {1, "true"},
      {0, "false"},
      {"  OfF ", "false"},
      {"YES", "true"},
      {"\ton\n", "true"},
      {"No", "false"},
      {"1", "true"},
      {"0", "false"},
      {2, "ValueError: disable_graph must be a boolean value"},
      {-1, "ValueError: disable_graph must be a boolean value"},
      {1.0, "ValueError: disable_graph must be a boolean value"},
      {"", "ValueError: disable_graph must be a boolean value"},
      {"y", "ValueError: disable_graph must be a boolean value"},
      {"n", "ValueError: disable_graph must be a boolean value"},
      {nullptr, "ValueError: disable_graph must be a boolean value"},
      {ValueList{}, "ValueError: disable_graph must be a boolean value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::string outcome;
    const std::string error = error_of([&] {
      const ValueMap compiled = m0::compile_public_payload_to_mem0_config(
          ValueMap{{"llm", section("openai")}}, ValueMap{{"disable_graph", c.option}});
      outcome = compiled.at("zelk_disable_mem0_graph").as_bool() ? "true" : "false";
    });
    // error_of returns "ok" when nothing was thrown, so the compiled outcome is compared only
    // then.
    EXPECT_EQ(error == "ok" ? outcome : error, c.outcome);
  }
  // The error message names whatever option name the caller passed in.
  EXPECT_EQ(error_of([] { m0::detail::parse_bool_option("maybe", "verbose"); }),
            "ValueError: verbose must be a boolean value");
}

// The result shares no mapping with its inputs; only the runtime objects of a forwarded
// section are the very same objects.
TEST(ConfigCompilerTest, ResultSharesOnlyRuntimeObjects) {
  auto lm_invoker = std::make_shared<FakeInvoker>();
  ValueMap payload{{"memory_store", section("elasticsearch", {{"host", "es"}})},
                   {"llm", section("zelk_inference", {{"lm_invoker", lm_invoker}, {"model", "m"}})}};
  ValueMap options{{"history_db_path", "/data/h.db"}};
  const ValueMap payload_before = payload;
  const ValueMap options_before = options;

  ValueMap compiled = m0::compile_public_payload_to_mem0_config(payload, options);
  EXPECT_EQ(compiled.at("llm").as_map().at("config").as_map().at("lm_invoker").as_object().get(),
            lm_invoker.get());

  // These writes go into the compiled result; the payload and options are expected to stay
  // unchanged, so nested mappings must have been copied.
  compiled.at("vector_store").as_map().at("config").as_map().set("host", "changed");
  compiled.at("llm").as_map().at("config").as_map().set("model", "changed");
  compiled.set("history_db_path", "changed");
  EXPECT_EQ(payload, payload_before);
  EXPECT_EQ(options, options_before);
}

TEST(ConfigCompilerTest, NativeShapeIsToldByKeysAlone) {
  const struct {
    ValueMap config;
    bool native;
  } cases[] = {
      {ValueMap{}, false},
      {ValueMap{{"memory_store", 1}, {"embedding", 1}}, false},
      {ValueMap{{"llm", 1}}, true},
      {ValueMap{{"graph_store", nullptr}}, true},
      {ValueMap{{"zelk_disable_mem0_graph", false}}, true},
      {ValueMap{{"version", "v1.1"}}, true},
      {ValueMap{{"LLM", 1}}, false},
      {ValueMap{{"custom_instructions", "x"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.empty() ? std::string("{}") : c.config.keys().front());
    EXPECT_EQ(m0::looks_like_mem0_native_config(c.config), c.native);
  }
}

}  // namespace
