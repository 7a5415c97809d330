/*
 * Tests the SDK side of client construction. version_key turns a version text into a three-number
 * key, and is_mem0ai_v2_or_newer compares a given or the installed engine version with 2.0.0.
 * resolve_sdk_compat_config cleans a configuration by rules that depend on that version and reads
 * the compatibility switches. The Mem0SDKClient constructor checks its arguments and stores the
 * raw and cleaned configuration without creating an engine. Each case uses a
 * ScopedInstalledVersion to fix, for its scope, which engine version seems installed or that none
 * is.
 */
#include <gtest/gtest.h>

#include <zelk/mem0/version.hpp>
#include "support.hpp"
#include "clients/mem0/sdk/mem0_sdk_client.hpp"
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"
#include "prompts/prompts.hpp"

namespace {

namespace sdk = zelk_memory::clients::mem0::sdk;
using construction_test::error_of;
using construction_test::section;
using sdk::Mem0SDKCompatOptions;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;

using Keys = std::vector<std::string>;

// The error raised whenever the engine version is needed but no engine package is installed.
const std::string MEM0AI_REQUIRED =
    "RuntimeError: mem0ai is required for Mem0 SDK compatibility patches";
// All switches off, as a default-constructed options value.
constexpr Mem0SDKCompatOptions NO_SWITCHES{};

// ---- engine version ----

TEST(EngineVersionTest, VersionKeyTakesTheFirstThreeDigitRuns) {
  // The first three runs of digits are taken in order wherever they stand, other characters are
  // skipped and missing runs count 0. So "2.0rc1" gives 2,0,1 because the 1 after "rc" is the
  // third run, "v007.10" gives 7,10,0, and a run too large for int64 stops at INT64_MAX.
  const struct {
    const char* text;
    sdk::detail::VersionKey key;
  } cases[] = {
      {"2.0.1", {2, 0, 1}},   {"0.1.117", {0, 1, 117}}, {"2", {2, 0, 0}},
      {"1.2.3.4", {1, 2, 3}}, {"2.0.0rc1", {2, 0, 0}},  {"2.0rc1", {2, 0, 1}},
      {"", {0, 0, 0}},        {"v007.10", {7, 10, 0}},  {"99999999999999999999.0", {INT64_MAX, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sdk::detail::version_key(c.text), c.key);
  }
}

TEST(EngineVersionTest, V2CheckOfAGivenOrTheInstalledRelease) {
  // A non-empty given text is used instead of the installed version, and "2.0.0rc1" counts as
  // 2.0.0 or newer since its key is 2,0,0. An empty given text acts like none: the installed
  // version decides, and with none installed the package error follows.
  const struct {
    std::optional<std::string> installed;  // none: no engine package
    std::optional<std::string> given;
    std::string outcome;
  } cases[] = {
      {"1.0.0", "2.0.0rc1", "true"},
      {"1.0.0", "2", "true"},
      {"2.0.1", "1.9.9", "false"},
      {std::nullopt, "1.0.0", "false"},  // a given text needs no installed package
      {"2.0.0", "", "true"},
      {"1.9.9", std::nullopt, "false"},
      {"3.1.0", std::nullopt, "true"},
      {std::nullopt, "", MEM0AI_REQUIRED},
      {std::nullopt, std::nullopt, MEM0AI_REQUIRED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed.value_or("<none>") + " / " + c.given.value_or("<none>"));
    // Fixes the installed version for this iteration only, so each case starts from its own
    // setting.
    zelk::mem0::ScopedInstalledVersion installed(c.installed);
    std::string answer;
    const std::string error = error_of([&] {
      const std::optional<std::string_view> given =
          c.given ? std::optional<std::string_view>(*c.given) : std::nullopt;
      answer = sdk::is_mem0ai_v2_or_newer(given) ? "true" : "false";
    });
    // On success the answer is compared, otherwise the error text, against the one outcome column.
    EXPECT_EQ(error == "ok" ? answer : error, c.outcome);
  }
}

TEST(EngineVersionTest, MissingPackageIsNestedInTheRuntimeError) {
  zelk::mem0::ScopedInstalledVersion none(std::nullopt);
  try {
    // With no package installed the lookup fails, and the RuntimeError it throws carries the
    // package error nested inside.
    sdk::detail::get_installed_mem0ai_version();
    FAIL() << "no error";
  } catch (const zelk::RuntimeError& error) {
    // rethrow_if_nested rethrows only when the error holds a nested exception, so this checks both
    // that one is nested and its type.
    EXPECT_THROW(std::rethrow_if_nested(error), zelk::mem0::PackageNotFoundError);
  }
}

// ---- configuration cleaning ----

struct CleaningCase {
  // The label names the case in SCOPED_TRACE; config is the input, cleaned and options are the
  // expected results.
  const char* label;
  ValueMap config;
  ValueMap cleaned;
  Mem0SDKCompatOptions options;
};

void expect_cleaning(const CleaningCase& c) {
  SCOPED_TRACE(c.label);
  // Returns the cleaned mapping together with the switches read from it.
  auto [cleaned, options] = sdk::resolve_sdk_compat_config(c.config);
  EXPECT_EQ(cleaned, c.cleaned);
  // The key lists are compared as well, which checks order: for example, a replaced
  // custom_instructions must keep its first place ahead of llm.
  EXPECT_EQ(cleaned.keys(), c.cleaned.keys());
  EXPECT_EQ(options, c.options);
}

TEST(ConfigCleaningTest, EngineV2RemovesLibraryAndLegacyKeysAndPromotesLegacyPrompt) {
  zelk::mem0::ScopedInstalledVersion installed("2.0.0");
  const ValueMap llm = section("openai", {{"model", "m"}});
  // On engine 2 or newer the legacy prompt keys always go. A truthy custom_instructions is kept.
  // Otherwise the fact prompt, or else the update prompt, fills it: added at the end, or in place
  // of an empty value. Graph keys and the zelk_memory_sdk options go whatever their values, and
  // every switch stays off.
  const CleaningCase cases[] = {
      {"fact prompt wins over update prompt",
       {{"llm", llm}, {"custom_fact_extraction_prompt", "A"}, {"custom_update_memory_prompt", "B"}},
       {{"llm", llm}, {"custom_instructions", "A"}},
       NO_SWITCHES},
      {"configured instructions win",
       {{"custom_instructions", "keep"}, {"custom_fact_extraction_prompt", "A"}, {"custom_update_memory_prompt", "B"}},
       {{"custom_instructions", "keep"}},
       NO_SWITCHES},
      {"empty instructions replaced in place",
       {{"custom_instructions", ""}, {"llm", llm}, {"custom_update_memory_prompt", "B"}},
       {{"custom_instructions", "B"}, {"llm", llm}},
       NO_SWITCHES},
      {"empty fact prompt skipped",
       {{"custom_fact_extraction_prompt", ""}, {"custom_update_memory_prompt", "B"}},
       {{"custom_instructions", "B"}},
       NO_SWITCHES},
      {"no truthy prompt leaves a falsy instruction",
       {{"custom_instructions", nullptr}, {"custom_fact_extraction_prompt", ""}},
       {{"custom_instructions", nullptr}},
       NO_SWITCHES},
      {"graph keys go whatever the flag",
       {{"graph_store", section("neo4j")}, {"enable_graph", true}, {"zelk_disable_mem0_graph", false}, {"llm", llm}},
       {{"llm", llm}},
       NO_SWITCHES},
      {"internal options are ignored and removed",
       {{"zelk_memory_sdk", ValueMap{{"compat_profile", "edited_main"}}}, {"llm", llm}},
       {{"llm", llm}},
       NO_SWITCHES},
  };
  for (const auto& c : cases) expect_cleaning(c);
}

TEST(ConfigCleaningTest, OlderEngineReadsSwitchesAndRemovesInternalKeys) {
  zelk::mem0::ScopedInstalledVersion installed("1.9.9");
  const ValueMap llm = section("openai");
  const ValueMap graph = section("neo4j");
  // On older engines the switches come from the zelk_memory_sdk mapping. compat_profile
  // "edited_main", matched case-sensitively, turns both on; a present
  // enable_nested_metadata_filters key sets the second switch by truthiness.
  // zelk_disable_mem0_graph true removes itself and graph_store but keeps enable_graph and legacy
  // prompts. The flag false is removed only when an options mapping is present. Options that are
  // not a mapping leave everything as it was.
  const CleaningCase cases[] = {
      {"edited_main turns both switches on",
       {{"zelk_memory_sdk", ValueMap{{"compat_profile", "edited_main"}}}, {"llm", llm}},
       {{"llm", llm}},
       {true, true}},
      {"present switch key overrides the profile",
       {{"zelk_memory_sdk", ValueMap{{"compat_profile", "edited_main"}, {"enable_nested_metadata_filters", false}}}},
       {},
       {true, false}},
      {"switch key read by truthiness",
       {{"zelk_memory_sdk", ValueMap{{"enable_nested_metadata_filters", 1}}}, {"llm", llm}},
       {{"llm", llm}},
       {false, true}},
      {"profile compared case-sensitively",
       {{"zelk_memory_sdk", ValueMap{{"compat_profile", "EDITED_MAIN"}}}, {"llm", llm}},
       {{"llm", llm}},
       NO_SWITCHES},
      {"empty options mapping, graph kept",
       {{"zelk_memory_sdk", ValueMap{}}, {"zelk_disable_mem0_graph", false}, {"graph_store", graph}},
       {{"graph_store", graph}},
       NO_SWITCHES},
      {"graph disabled without options",
       {{"llm", llm}, {"zelk_disable_mem0_graph", true}, {"graph_store", graph}, {"enable_graph", true},
        {"custom_fact_extraction_prompt", "A"}},
       {{"llm", llm}, {"enable_graph", true}, {"custom_fact_extraction_prompt", "A"}},
       NO_SWITCHES},
      {"graph kept without options: unchanged",
       {{"llm", llm}, {"zelk_disable_mem0_graph", false}, {"graph_store", graph}},
       {{"llm", llm}, {"zelk_disable_mem0_graph", false}, {"graph_store", graph}},
       NO_SWITCHES},
      {"options that are not a mapping: unchanged",
       {{"zelk_memory_sdk", "edited_main"}, {"llm", llm}},
       {{"zelk_memory_sdk", "edited_main"}, {"llm", llm}},
       NO_SWITCHES},
  };
  for (const auto& c : cases) expect_cleaning(c);
}

TEST(ConfigCleaningTest, EmptyConfigurationNeedsNoEngine) {
  zelk::mem0::ScopedInstalledVersion none(std::nullopt);
  // An empty configuration is cleaned without any engine, but any key at all needs the installed
  // version.
  expect_cleaning({"empty", {}, {}, NO_SWITCHES});
  EXPECT_EQ(error_of([] { sdk::resolve_sdk_compat_config(ValueMap{{"llm", 1}}); }), MEM0AI_REQUIRED);
}

// ---- Mem0SDKClient construction ----

struct ClientProbe : sdk::Mem0SDKClient {
  using Mem0SDKClient::Mem0SDKClient;
  using Mem0SDKClient::cleanup_completed_;
  using Mem0SDKClient::cleanup_registered_;
  using Mem0SDKClient::has_custom_instruction_;
  using Mem0SDKClient::initialized_;
};

TEST(Mem0SDKClientTest, ArgumentChecks) {
  const std::string no_config = "ValueError: config dict must be provided";
  const std::string bad_threshold = "ValueError: min_payloads_for_parallel_parse must be >= 1";
  const ValueMap config{{"llm", section("openai")}};
  // An empty options value and an empty mapping both count as no configuration, and that check
  // comes before the threshold check.
  EXPECT_EQ(error_of([] { sdk::Mem0SDKClient client({}); }), no_config);
  EXPECT_EQ(error_of([] { sdk::Mem0SDKClient client({.config = ValueMap{}, .min_payloads_for_parallel_parse = 0}); }),
            no_config);
  EXPECT_EQ(error_of([&] { sdk::Mem0SDKClient client({.config = config, .min_payloads_for_parallel_parse = 0}); }),
            bad_threshold);
  // One is the smallest threshold accepted.
  EXPECT_EQ(error_of([&] { sdk::Mem0SDKClient client({.config = config, .min_payloads_for_parallel_parse = 1}); }),
            "ok");
  zelk::mem0::ScopedInstalledVersion none(std::nullopt);
  // Construction itself asks for the engine version, so with none installed a non-empty
  // configuration is refused.
  EXPECT_EQ(error_of([&] { sdk::Mem0SDKClient client({.config = config}); }), MEM0AI_REQUIRED);
}

TEST(Mem0SDKClientTest, StoresRawAndCleanedConfigurationAndBuildsNothing) {
  zelk::mem0::ScopedInstalledVersion installed("1.5.0");
  const ValueMap raw{{"llm", section("openai")},
                     {"zelk_memory_sdk", ValueMap{{"compat_profile", "edited_main"}}},
                     {"zelk_disable_mem0_graph", true},
                     {"graph_store", section("neo4j")}};
  // Engine 1.5.0 is older than 2, so cleaning removes the switch and graph keys and turns both
  // switches on.
  ClientProbe client({.config = raw, .timeout_sec = 12, .min_payloads_for_parallel_parse = 9});
  EXPECT_EQ(client.raw_config, raw);
  EXPECT_EQ(client.config, (ValueMap{{"llm", section("openai")}}));
  EXPECT_EQ(client.sdk_compat_options, (Mem0SDKCompatOptions{true, true}));
  EXPECT_EQ(client.min_payloads_for_parallel_parse, 9);
  EXPECT_EQ(client.timeout_sec, 12);
  // Without a given instruction the default prompt is stored and no custom instruction is
  // recorded.
  EXPECT_EQ(client.instruction, zelk_memory::prompts::prompts::default_instruction_prompt);
  EXPECT_FALSE(client.has_custom_instruction_);
  EXPECT_FALSE(client.cleanup_completed_);
  EXPECT_FALSE(client.cleanup_registered_);
  EXPECT_FALSE(client.initialized_);
  // Nothing is created at construction: no engine client, no cleanup registered, not initialized.
  EXPECT_EQ(client.client(), nullptr);
  EXPECT_EQ(client.app_id, std::nullopt);

  // Options left out give the library default threshold and a 30-second timeout.
  ClientProbe defaults({.config = raw});
  EXPECT_EQ(defaults.min_payloads_for_parallel_parse, sdk::DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE);
  EXPECT_EQ(defaults.timeout_sec, 30);
}

// On engine 2.0.0 or newer a given instruction joins the cleaned configuration unless the
// key is already there; older engines never get it.
TEST(Mem0SDKClientTest, InstructionRule) {
  const std::string default_prompt(zelk_memory::prompts::prompts::default_instruction_prompt);
  const ValueMap llm = section("openai");
  const struct {
    const char* label;
    std::string engine;
    ValueMap config;
    std::optional<std::string> instruction;
    bool has_custom;
    std::optional<Value> custom_instructions;  // none: the key is absent
  } cases[] = {
      {"no instruction", "2.0.1", {{"llm", llm}}, std::nullopt, false, std::nullopt},
      {"instruction added", "2.0.1", {{"llm", llm}, {"zelk_disable_mem0_graph", true}}, "Only food", true, Value("Only food")},
      {"configured empty value kept", "2.0.1", {{"llm", llm}, {"custom_instructions", ""}}, "Only food", true, Value("")},
      {"promoted legacy prompt kept", "2.0.1", {{"llm", llm}, {"custom_fact_extraction_prompt", "Legacy"}}, "Only food", true, Value("Legacy")},
      {"empty instruction gives the default", "2.0.0rc1", {{"llm", llm}}, "", true, Value(default_prompt)},
      {"older engine", "1.9.9", {{"llm", llm}}, "Only food", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    zelk::mem0::ScopedInstalledVersion installed(c.engine);
    ClientProbe client({.config = c.config, .instruction = c.instruction});
    EXPECT_EQ(client.has_custom_instruction_, c.has_custom);
    EXPECT_EQ(client.raw_config, c.config);
    // The expected mapping starts from the cleaning function's own result, so this test checks
    // only what the instruction adds.
    const auto [cleaned, options] = sdk::resolve_sdk_compat_config(c.config);
    ValueMap expected = cleaned;
    if (c.custom_instructions) expected.set("custom_instructions", *c.custom_instructions);
    EXPECT_EQ(client.config, expected);
    EXPECT_EQ(client.config.keys(), expected.keys());
  }
}

}  // namespace
