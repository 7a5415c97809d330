// The main-method layer: the add wrappers that store an add's prompt as the engine's custom
// fact-extraction prompt, and the nested metadata filter translation.
#include <gtest/gtest.h>

#include "fixture.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/version.hpp>
#include "clients/mem0/sdk/detail/mem0_sdk_patch_stash.hpp"
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
namespace m0 = zelk::mem0;
namespace sdk = zelk_memory::clients::mem0::sdk;
using zelk::Json;
using zelk::ValueMap;

// Tests that swap an entry of this shared surface put the previous value back before they finish,
// so later tests see the operations they started with.
m0::EngineSurface& engine_surface() { return m0::EngineSurface::instance(); }

using sdk_fixture::engine_config;

// Builds a one-message conversation in the chat shape the engine's add takes, with the text as the
// user's content.
Json user(std::string text) { return Json::array({Json{{"role", "user"}, {"content", std::move(text)}}}); }

// The fixture owns a local OpenAI-compatible model server and an event loop for each test.
class MainLayerTest : public ::testing::Test {
 protected:
  // Patches are removed before the test as well as after it, so a test that failed before its own
  // cleanup cannot leave wrappers installed for the next one.
  void SetUp() override { sdk::uninstall_sdk_compat_patches(); }
  void TearDown() override { sdk::uninstall_sdk_compat_patches(); }

  // engine_config points the engine's model and embedder clients at this server.
  zelk::testing::OpenAIModelServer models;
  aio::EventLoop loop;
};

// ---- custom fact-extraction prompt ---------------------------------------------------------

TEST_F(MainLayerTest, PromptIsStoredWithTheExtractionTemplateUnlessAlreadyThere) {
  auto engine = m0::AsyncMemory::from_config(engine_config(models));
  // Expectations are built from whatever template the surface holds now rather than from fixed
  // text.
  const std::string tmpl = *engine_surface().user_memory_extraction_template_prompt.get();
  // Before each call both the engine attribute and its config field are reset to "earlier", so an
  // answer of "earlier" means the call left the prompt alone. Every call also checks that the two
  // copies still agree.
  auto stored = [&](std::optional<std::string> prompt, std::optional<std::string> memory_type = std::nullopt) {
    engine->set_custom_fact_extraction_prompt("earlier");
    engine->config()->custom_fact_extraction_prompt = "earlier";
    sdk::detail::_set_custom_fact_extraction_prompt(*engine, prompt, memory_type);
    EXPECT_EQ(engine->config()->custom_fact_extraction_prompt, engine->custom_fact_extraction_prompt());
    return engine->custom_fact_extraction_prompt().value_or("<none>");
  };
  // A missing or empty prompt changes nothing. A plain prompt gets a newline and the template
  // appended. A prompt that already contains the template is stored as given. A procedural_memory
  // add stores nothing.
  EXPECT_EQ(stored(std::nullopt), "earlier");
  EXPECT_EQ(stored(""), "earlier");
  EXPECT_EQ(stored("Keep food facts"), "Keep food facts\n" + tmpl);
  EXPECT_EQ(stored("Keep food facts\n" + tmpl + " (as given)"), "Keep food facts\n" + tmpl + " (as given)");
  EXPECT_EQ(stored("Keep food facts", "procedural_memory"), "earlier");

  // Without the template the older prompt text is appended; without either, the prompt alone.
  auto template_prompt = engine_surface().user_memory_extraction_template_prompt.exchange(nullptr);
  auto older_prompt = engine_surface().user_memory_extraction_prompt.exchange(std::make_shared<const std::string>("OLDER"));
  EXPECT_EQ(stored("Keep"), "Keep\nOLDER");
  engine_surface().user_memory_extraction_prompt.exchange(nullptr);
  EXPECT_EQ(stored("Keep"), "Keep");
  engine_surface().user_memory_extraction_prompt.exchange(older_prompt);
  engine_surface().user_memory_extraction_template_prompt.exchange(template_prompt);

  // Without a memory-type enumeration a procedural add stores its prompt too.
  auto procedural = engine_surface().procedural_memory_type.exchange(nullptr);
  EXPECT_EQ(stored("Keep", "procedural_memory"), "Keep\n" + tmpl);
  engine_surface().procedural_memory_type.exchange(procedural);

  // An engine without a configuration object gets only its own attribute.
  auto config = engine->config();
  // With the config cleared, only the engine attribute can take the prompt; the config is put back
  // afterwards for any later use of the engine.
  engine->set_config(nullptr);
  sdk::detail::_set_custom_fact_extraction_prompt(*engine, "Solo", std::nullopt);
  EXPECT_EQ(engine->custom_fact_extraction_prompt(), "Solo\n" + tmpl);
  engine->set_config(config);
}

TEST_F(MainLayerTest, AddWrappersHandOnOnlyTheDeclaredArgumentsAndKeepTheEngineSignature) {
  // The engine's adds as the wrappers find them: recorders, the async one without "llm".
  std::vector<m0::AddOptions> seen;
  // The engine's own add operations are kept here and restored by hand at the end, because
  // uninstalling only returns to the recorders.
  auto engine_async = engine_surface().async_memory_add.get();
  auto engine_sync = engine_surface().memory_add.get();
  // Both recorders are declared with the sync add's signature, so the wrappers see `nine` on both
  // the async and the sync side.
  auto nine = engine_sync->signature;
  engine_surface().async_memory_add.exchange(std::make_shared<const m0::DeclaredOp<m0::AsyncAddFn>>(m0::DeclaredOp<m0::AsyncAddFn>{
      [&seen](std::shared_ptr<m0::AsyncMemory>, Json, m0::AddOptions options) -> aio::Task<Json> {
        seen.push_back(options);
        co_return Json{{"results", Json::array()}};
      },
      nine, "recorder"}));
  engine_surface().memory_add.exchange(std::make_shared<const m0::DeclaredOp<m0::SyncAddFn>>(m0::DeclaredOp<m0::SyncAddFn>{
      [&seen](std::shared_ptr<m0::Memory>, Json, m0::AddOptions options) {
        seen.push_back(options);
        return Json{{"results", Json::array()}};
      },
      nine, "recorder"}));
  // Installs the add wrappers. The compatibility assertion passing, and the async add keeping
  // signature `nine`, show that the wrapper keeps the declared signature of what it wraps.
  sdk::install_sdk_compat_patches({}, {true, false});
  EXPECT_NO_THROW(sdk::assert_mem0_sdk_patch_compatibility());
  EXPECT_EQ(engine_surface().async_memory_add.get()->signature, nine);

  auto engine = m0::AsyncMemory::from_config(engine_config(models));
  auto llm = engine->llm();
  // llm is passed, but the recorder's declared signature does not name it, so the wrapper drops it
  // while infer keeps its default of true. The prompt is also stored on the engine as the custom
  // extraction prompt.
  loop.run_until_complete(engine->add(user("hi"), {.user_id = "u1", .prompt = "Keep", .llm = llm}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].user_id, "u1");
  EXPECT_TRUE(seen[0].infer);
  EXPECT_EQ(seen[0].prompt, "Keep");
  EXPECT_EQ(seen[0].llm, nullptr);  // not declared by this engine's add
  EXPECT_EQ(engine->custom_fact_extraction_prompt()->rfind("Keep\n", 0), 0u);

  auto sync_engine = m0::Memory::from_config(engine_config(models));
  // The sync wrapper passes infer=false and agent_id through, and stores "Sync" with the template
  // in the same way.
  sync_engine->add(user("hi"), {.agent_id = "a1", .infer = false, .prompt = "Sync"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].agent_id, "a1");
  EXPECT_FALSE(seen[1].infer);
  EXPECT_EQ(sync_engine->custom_fact_extraction_prompt()->rfind("Sync\n", 0), 0u);

  // Uninstalling puts back the operation that was in place at install time, which here is the
  // recorder, not the engine's own add.
  sdk::uninstall_sdk_compat_patches();
  EXPECT_EQ(engine_surface().async_memory_add.get()->origin, "recorder");
  engine_surface().async_memory_add.exchange(engine_async);
  engine_surface().memory_add.exchange(engine_sync);
}

TEST_F(MainLayerTest, OnAnOlderEngineTheAddPromptDrivesFactExtraction) {
  // Reports an older installed engine version for the length of the test; on such an engine the
  // wrapper's stored prompt is what drives extraction.
  m0::ScopedInstalledVersion version("1.9.0");
  sdk::install_sdk_compat_patches({}, {true, false});
  auto engine = m0::AsyncMemory::from_config(engine_config(models));
  // An empty fact list lets the add finish after the extraction call without storing anything.
  models.script_chat_reply(R"({"facts": []})");
  loop.run_until_complete(engine->add(user("I like tea"), {.user_id = "u1", .prompt = "Only food facts"}));

  const std::string tmpl = *engine_surface().user_memory_extraction_template_prompt.get();
  std::optional<Json> first_chat;
  // The first chat completion is the fact-extraction call, and its first message must be the add's
  // prompt followed by the template.
  for (const auto& request : models.requests())
    if (request.path.ends_with("chat/completions") && !first_chat) first_chat = Json::parse(request.body);
  ASSERT_TRUE(first_chat.has_value());
  EXPECT_EQ((*first_chat)["messages"][0]["content"], "Only food facts\n" + tmpl);
}

// ---- nested metadata filter translation ----------------------------------------------------

TEST_F(MainLayerTest, NestedFiltersAreFlattenedAndLogicalClausesKept) {
  auto engine = m0::AsyncMemory::from_config(engine_config(models));
  // Plain values and operator maps pass through unchanged, and operator values are not
  // type-checked. A "metadata" key holding an object is dissolved at any depth; one holding a
  // non-object is kept. Empty operator maps are dropped. A top-level AND is merged into the root.
  // OR and NOT become $or and $not, with each branch translated, though an AND inside a branch is
  // kept. Lower-case keys are untouched.
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {R"({"category": "food"})", R"({"category": "food"})"},
      {R"({"category": "*"})", R"({"category": "*"})"},
      {R"({"tags": ["a", "b"]})", R"({"tags": ["a", "b"]})"},
      {R"({"price": {"gte": 10, "lt": 20}})", R"({"price": {"gte": 10, "lt": 20}})"},
      {R"({"price": {"in": 3, "gt": "x"}})", R"({"price": {"in": 3, "gt": "x"}})"},
      {R"({"metadata": {"category": "food", "price": {"gt": 5}}})", R"({"category": "food", "price": {"gt": 5}})"},
      {R"({"metadata": {"metadata": {"metadata": {"lang": "en"}}}})", R"({"lang": "en"})"},
      {R"({"metadata": "x"})", R"({"metadata": "x"})"},
      {R"({"price": {}, "metadata": {"size": {}}})", R"({})"},
      {R"({"AND": [{"category": "food"}, {"price": {"lt": 5}}]})", R"({"category": "food", "price": {"lt": 5}})"},
      {R"({"OR": [{"category": "food"}, {"metadata": {"lang": "en"}}]})", R"({"$or": [{"category": "food"}, {"lang": "en"}]})"},
      {R"({"NOT": [{"category": "food"}]})", R"({"$not": [{"category": "food"}]})"},
      {R"({"user_id": "u1", "OR": [{"a": 1}, {"b": {"in": [1, 2]}}], "NOT": [{"c": "x"}], "AND": [{"d": 4}]})",
       R"({"user_id": "u1", "$or": [{"a": 1}, {"b": {"in": [1, 2]}}], "$not": [{"c": "x"}], "d": 4})"},
      {R"({"AND": []})", R"({})"},
      {R"({"OR": [{}]})", R"({"$or": [{}]})"},
      {R"({"OR": [{"AND": [{"a": 1}]}]})", R"({"$or": [{"AND": [{"a": 1}]}]})"},
      {R"({"or": [{"a": 1}], "and": 2})", R"({"or": [{"a": 1}], "and": 2})"},
      {R"({})", R"({})"},
      // A key that already holds a condition keeps it beside the later one.
      {R"({"price": {"gt": 1}, "AND": [{"price": {"lt": 5}}]})", R"({"price": {"gt": 1, "lt": 5}})"},
      {R"({"AND": [{"price": {"lt": 5}}], "price": {"gt": 1}})", R"({"price": {"lt": 5, "gt": 1}})"},
      {R"({"AND": [{"category": "food"}, {"category": "drink"}]})",
       R"({"category": "food", "AND": [{"category": "drink"}]})"},
      {R"({"price": {"gt": 1}, "AND": [{"price": {"gt": 3}}, {"price": "cheap"}]})",
       R"({"price": {"gt": 1}, "AND": [{"price": {"gt": 3}}, {"price": "cheap"}]})"},
      {R"({"metadata": {"lang": "en"}, "lang": "de"})", R"({"lang": "en", "AND": [{"lang": "de"}]})"},
      {R"({"$or": [{"a": 1}], "OR": [{"b": 2}]})", R"({"$or": [{"a": 1}], "AND": [{"$or": [{"b": 2}]}]})"},
      {R"({"OR": [{"a": 1, "metadata": {"a": 2}}]})", R"({"$or": [{"a": 1, "AND": [{"a": 2}]}]})"},
  };
  // Comparing dumps also checks key order, which follows the input order; for example gt then lt
  // stays gt then lt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sdk::detail::_compat_process_metadata_filters(*engine, Json::parse(c.input)).dump(),
              Json::parse(c.output).dump());
  }

  // Each failure is compared as kind, colon, message. Operators are case-sensitive, so EQ is
  // rejected while eq-style lower-case names pass. The whole filter tree must be a mapping, as
  // must every AND branch.
  struct Failure {
    Json input;
    std::string error;
  } failures[] = {
      {Json::parse(R"({"OR": []})"), "ValueError: OR operator requires a non-empty list of conditions"},
      {Json::parse(R"({"NOT": {"a": 1}})"), "ValueError: NOT operator requires a non-empty list of conditions"},
      {Json::parse(R"({"AND": {"a": 1}})"), "ValueError: AND operator requires a list of conditions"},
      {Json::parse(R"({"price": {"between": [1, 2]}})"), "ValueError: Unsupported metadata filter operator: between"},
      {Json::parse(R"({"metadata": {"price": {"EQ": 1}}})"), "ValueError: Unsupported metadata filter operator: EQ"},
      {Json::parse(R"({"AND": ["x"]})"), "TypeError: metadata filter branch must be a mapping, not str"},
      {Json::parse(R"([{"a": 1}])"), "TypeError: metadata filters must be a mapping, not list"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.input.dump());
    try {
      sdk::detail::_compat_process_metadata_filters(*engine, f.input);
      ADD_FAILURE() << "no error";
    } catch (const zelk::Error& e) {
      EXPECT_EQ(std::string(e.kind()) + ": " + e.what(), f.error);
    }
  }

  // Hostile nesting of selectors ends with an error, not the end of the stack.
  Json deep = Json{{"lang", "en"}};
  // A thousand nested "metadata" wrappers must end in a ValueError before translation runs out of
  // stack.
  for (int i = 0; i < 1000; ++i) deep = Json{{"metadata", std::move(deep)}};
  EXPECT_THROW(sdk::detail::_compat_process_metadata_filters(*engine, deep), zelk::ValueError);
}

TEST_F(MainLayerTest, InstalledTranslationNarrowsTheEnginesReads) {
  auto engine = m0::AsyncMemory::from_config(engine_config(models));
  // infer=false stores each text as given, so each category holds exactly one memory, for example
  // "about food".
  for (const char* category : {"food", "drink", "toy"})
    loop.run_until_complete(engine->add(user(std::string("about ") + category),
                                        {.user_id = "u1", .metadata = Json{{"category", category}}, .infer = false}));
  // Every query gets user_id u1 added at its root. The memory texts are sorted so that comparisons
  // do not depend on the store's order.
  auto listed = [&](const char* filters) {
    Json tree = Json::parse(filters);
    tree["user_id"] = "u1";
    Json rows = loop.run_until_complete(engine->get_all({.filters = tree, .top_k = 10}))["results"];
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row["memory"]);
    std::sort(out.begin(), out.end());
    return out;
  };

  // Only the second flag is set, which installs the filter translation; the async and the sync
  // engine then share one translation operation.
  sdk::install_sdk_compat_patches({}, {false, true});
  EXPECT_EQ(engine_surface().async_memory_process_metadata_filters.get(), engine_surface().memory_process_metadata_filters.get());
  EXPECT_EQ(listed(R"({"OR": [{"category": "food"}, {"metadata": {"category": "drink"}}]})"),
            (std::vector<std::string>{"about drink", "about food"}));
  // Both exclusions hold: the later one on the same key does not replace the earlier one.
  EXPECT_EQ(listed(R"({"metadata": {"category": {"ne": "toy"}}, "category": {"ne": "food"}})"),
            std::vector<std::string>{"about drink"});
  // Caller filters never widen the session identity.
  EXPECT_TRUE(listed(R"({"OR": [{"user_id": "u2"}]})").empty());
  sdk::uninstall_sdk_compat_patches();
  // After uninstalling, the async entry points back to the engine's own translation operation.
  EXPECT_EQ(engine_surface().async_memory_process_metadata_filters.get(), m0::EngineSurface::engine_process_metadata_filters());
}

}  // namespace
