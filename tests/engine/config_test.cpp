// The engine's configuration model, provider settings records, registries and records.
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk/mem0/configs/base.hpp>
#include <zelk/mem0/embeddings/openai.hpp>
#include <zelk/mem0/llms/openai.hpp>
#include <zelk/mem0/llms/base.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk/mem0/vector_stores/elasticsearch.hpp>
#include <zelk/value.hpp>
#include <zelk_testing/fake_vector_store.hpp>

namespace engine_test {
namespace {

using zelk::Json;
using zelk::Value;
using zelk::ValueMap;
namespace mem0 = zelk::mem0;

class Invoker : public zelk::RuntimeObject {
 public:
  std::string type_name() const override { return "Invoker"; }
};

// Checks that known keys are read, while unknown keys such as "version", "zelk_disable_mem0_graph"
// and "zelk_memory_sdk" are ignored without error, even when their values have the wrong type
// ("not a map").
TEST(MemoryConfigModel, ReadsKnownKeysIgnoresOthersAndKeepsRuntimeObjectsByReference) {
  // Invoker has no behaviour beyond its type name, so it serves as an identity marker: the test
  // can check whether the exact instance survives validation.
  auto invoker = std::make_shared<Invoker>();
  ValueMap config{{"llm", ValueMap{{"provider", "openai"}, {"config", ValueMap{{"lm", invoker}}}}},
                  {"history_db_path", "/tmp/h.db"},
                  {"version", "v1.1"},
                  {"zelk_disable_mem0_graph", false},
                  {"zelk_memory_sdk", "not a map"}};
  auto validated = mem0::MemoryConfigClass::engine_model()->validate(config);
  EXPECT_EQ(validated->llm.provider, "openai");
  // Comparing shared pointers checks that the validated config holds the same Invoker instance
  // that was passed in, not a copy.
  EXPECT_EQ(validated->llm.config.as_map().at("lm").as_object(), invoker);
  // No "embedder" key was given, so this provider comes from the section default.
  EXPECT_EQ(validated->embedder.provider, "openai");
  EXPECT_EQ(validated->history_db_path, "/tmp/h.db");
  // The engine model reports its base name; a derived variant reports its own name instead (see
  // the next test).
  EXPECT_EQ(validated->model_name, "MemoryConfig");
  // The "llm" link of the configuration leads to the section's config map.
  EXPECT_TRUE(validated->runtime_link("llm")->is_map());
}

// Each case must throw a ValidationError whose message contains error_part. The messages name
// either the rejected provider or the dotted path of the bad field.
TEST(MemoryConfigModel, SectionProvidersAreCheckedAgainstTheEngineListsBeforeConfig) {
  auto model = mem0::MemoryConfigClass::engine_model();
  struct Case {
    ValueMap config;
    std::string error_part;
  };
  // "huggingface" is refused as an LLM provider here but accepted as an embedder at the end of
  // this test, so each section is checked against its own provider list.
  const std::vector<Case> cases = {
      {{{"llm", ValueMap{{"provider", "zelk_inference"}}}}, "Unsupported LLM provider: zelk_inference"},
      {{{"llm", ValueMap{{"provider", "huggingface"}}}}, "Unsupported LLM provider: huggingface"},
      {{{"embedder", ValueMap{{"provider", "nope"}}}}, "Unsupported embedding provider: nope"},
      {{{"llm", ValueMap{{"provider", 3}}}}, "llm.provider"},
      {{{"llm", ValueMap{{"provider", "openai"}, {"config", "text"}}}}, "llm.config"},
      {{{"enable_graph", "yes"}}, "enable_graph"},
  };
  for (const auto& c : cases) {
    try {
      model->validate(c.config);
      // ADD_FAILURE rather than FAIL, so the loop keeps checking the remaining cases after an
      // accepted one.
      ADD_FAILURE() << "accepted: " << c.error_part;
    } catch (const zelk::ValidationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(model->validate({{"embedder", ValueMap{{"provider", "huggingface"}}}}));
}

TEST(MemoryConfigModel, DerivedVariantReplacesValidatorsAndGetsFreshSections) {
  // derive gives a separately named model whose validator hooks can be replaced without touching
  // the engine model.
  auto variant = mem0::MemoryConfigClass::engine_model()->derive("ZelkInferenceMemoryConfig");
  std::vector<std::optional<std::string>> seen;
  // The replacement hook receives the provider (which may be absent) and the raw config, and its
  // return value is kept as the config. Recording the providers shows exactly when the hook runs.
  variant->validate_llm_config = [&](const std::optional<std::string>& provider, const Value& config) {
    seen.push_back(provider);
    return config;
  };
  // "zelk_inference" passes only because the replaced hook no longer checks the engine's LLM list.
  auto a = variant->validate({{"llm", ValueMap{{"provider", "zelk_inference"}}}});
  EXPECT_EQ(a->llm.provider, "zelk_inference");
  EXPECT_EQ(a->model_name, "ZelkInferenceMemoryConfig");
  auto b = variant->validate({});
  auto c = variant->validate({});
  // Two validations of the same empty input give distinct objects, so default sections are built
  // fresh for each result rather than shared.
  EXPECT_NE(b.get(), c.get());
  // Defaults of absent sections are not validated.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"zelk_inference"}));
  // The engine's own model is untouched.
  EXPECT_THROW(mem0::MemoryConfigClass::engine_model()->validate(
                   {{"llm", ValueMap{{"provider", "zelk_inference"}}}}),
               zelk::ValidationError);
}

// from_map checks each field's type. The headers map is turned into Json, and absent optional
// fields keep their defaults.
TEST(ElasticsearchSettings, ValidatesFieldsAndRefusesUnknownOptions) {
  auto config = mem0::ElasticsearchConfig::from_map(
      {{"host", "http://localhost"}, {"port", 9200}, {"collection_name", "memories"},
       {"embedding_model_dims", 64}, {"headers", ValueMap{{"x-a", "1"}}},
       {"auto_create_index", false}, {"verify_certs", false}});
  EXPECT_EQ(config.host, "http://localhost");
  EXPECT_EQ(config.port, 9200);
  EXPECT_EQ(config.collection_name, "memories");
  EXPECT_EQ(config.embedding_model_dims, 64);
  EXPECT_EQ(*config.headers, (Json{{"x-a", "1"}}));
  EXPECT_FALSE(config.auto_create_index);
  EXPECT_FALSE(config.verify_certs);
  EXPECT_EQ(config.custom_search_query, nullptr);

  // The callable receives the query vector, the limit and optional filters. Called with limit 3,
  // it returns {"size": 3}.
  auto query = std::make_shared<mem0::CustomSearchQuery>(
      [](const std::vector<double>&, std::int64_t limit, const std::optional<Json>&) {
        return Json{{"size", limit}};
      });
  // A cloud_id with an api_key is accepted without any host or port.
  auto cloud = mem0::ElasticsearchConfig::from_map(
      {{"cloud_id", "c:1"}, {"api_key", "k"}, {"custom_search_query", query}});
  EXPECT_EQ((*cloud.custom_search_query)({}, 3, std::nullopt), (Json{{"size", 3}}));

  // Refused in turn: an unknown key, a port without a host, a port given as text (not coerced to a
  // number), and a custom_search_query that is not callable.
  for (const ValueMap& bad : std::vector<ValueMap>{
           {{"host", "h"}, {"zelk_list_sort", ValueMap{}}},
           {{"port", 9200}},
           {{"host", "h"}, {"port", "9200"}},
           {{"host", "h"}, {"custom_search_query", "not callable"}},
       })
    EXPECT_THROW(mem0::ElasticsearchConfig::from_map(bad), zelk::ValidationError);
}

// Fields are matched by name only. A misspelt name raises TypeError with the Python-style message,
// while a known name with a wrongly typed value raises ValidationError.
TEST(ProviderRecords, ConfigRecordsTakeTheirFieldsByNameOnly) {
  auto llm = mem0::base_llm_config_class()->build({{"model", "m"}, {"temperature", 0.5}, {"max_tokens", 10}});
  EXPECT_EQ(llm->model, "m");
  EXPECT_EQ(llm->temperature, 0.5);
  EXPECT_EQ(llm->max_tokens, 10);
  try {
    mem0::base_llm_config_class()->build({{"modle", "m"}});
    FAIL();
  } catch (const zelk::TypeError& e) {
    EXPECT_STREQ(e.what(), "BaseLlmConfig.__init__() got an unexpected keyword argument 'modle'");
  }
  EXPECT_THROW(mem0::base_llm_config_class()->build({{"max_tokens", "ten"}}), zelk::ValidationError);

  auto invoker = std::make_shared<Invoker>();
  // Keys that are not declared fields are kept in options in the order given, and runtime_link
  // returns the stored object itself.
  auto embedder = mem0::BaseEmbedderConfig::from_map(
      {{"model", "e"}, {"embedding_dims", 8}, {"em_invoker", invoker}, {"invoke_kwargs", ValueMap{}}});
  EXPECT_EQ(embedder->model, "e");
  EXPECT_EQ(embedder->embedding_dims, 8);
  EXPECT_EQ(embedder->options.keys(), (std::vector<std::string>{"em_invoker", "invoke_kwargs"}));
  EXPECT_EQ(embedder->runtime_link("em_invoker")->as_object(), invoker);
}

// The vector_store provider name is unknown to every registry, so creation can only succeed by
// using the parts passed in.
TEST(EngineConstruction, TakesThePartsItIsHandedWithoutTheRegistries) {
  // A provider name no registry knows: only the parts handed in can serve it.
  auto config = mem0::MemoryConfigClass::engine_model()->validate(
      {{"vector_store", ValueMap{{"provider", "handed_in"}}}, {"history_db_path", ":memory:"}});
  const mem0::EngineParts parts{
      std::make_shared<mem0::OpenAILLM>(mem0::openai_llm_config_class()->build({{"model", "m"}, {"api_key", "k"}})),
      std::make_shared<mem0::OpenAIEmbedding>(mem0::BaseEmbedderConfig::from_map({{"api_key", "k"}})),
      std::make_shared<zelk::testing::FakeVectorStore>()};
  // The engine takes the switches of the scope it is built in, as from_config does.
  mem0::ScopedEngineSwitches switches({.read_generation = mem0::ReadGeneration::V1});
  auto engine = mem0::AsyncMemory::create(config, parts);
  EXPECT_EQ(engine->config(), config);
  EXPECT_EQ(engine->llm(), parts.llm);
  EXPECT_EQ(engine->embedding_model(), parts.embedder);
  EXPECT_EQ(engine->vector_store(), parts.vector_store);
  EXPECT_EQ(engine->read_contract(), mem0::ReadContract::IDENTITY_AT_TOP_LEVEL);
  // A missing part is refused, never looked up.
  auto without = [&](auto missing) {
    mem0::EngineParts partial = parts;
    (partial.*missing).reset();
    return partial;
  };
  // Each missing part raises ValueError instead of falling back to a registry lookup.
  EXPECT_THROW(mem0::AsyncMemory::create(config, without(&mem0::EngineParts::llm)), zelk::ValueError);
  EXPECT_THROW(mem0::AsyncMemory::create(config, without(&mem0::EngineParts::embedder)), zelk::ValueError);
  EXPECT_THROW(mem0::AsyncMemory::create(config, without(&mem0::EngineParts::vector_store)), zelk::ValueError);
}

TEST(ProviderRegistries, UnknownProvidersAndClassPathsFailWithTheirOwnKinds) {
  try {
    // An unknown vector store provider raises ValueError, and the message names the provider.
    mem0::VectorStoreFactory::create("nope", {});
    FAIL();
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported VectorStore provider: nope");
  }
  // An entry set explicitly to nullopt counts as unsupported, the same as an absent one. The entry
  // is erased afterwards because the registry is shared state that other tests would otherwise
  // see.
  mem0::LlmFactory::provider_to_class()->set("explicit_none", std::nullopt);
  EXPECT_THROW(mem0::LlmFactory::create("explicit_none", ValueMap{}), zelk::ValueError);
  mem0::LlmFactory::provider_to_class()->erase("explicit_none");
  EXPECT_THROW(mem0::EmbedderFactory::create("nope", ValueMap{}, Value()), zelk::ValueError);

  try {
    // The dotted path splits at its last dot into module and name, and both parts appear in the
    // ImportError message.
    mem0::load_class("zelk_memory.missing.Klass");
    FAIL();
  } catch (const zelk::ImportError& e) {
    EXPECT_STREQ(e.what(), "cannot import name 'Klass' from 'zelk_memory.missing'");
  }
  // A registry entry pointing at a path that cannot be loaded surfaces as ImportError, not
  // ValueError.
  mem0::EmbedderFactory::provider_to_class()->set("broken", std::string("no.such.Class"));
  EXPECT_THROW(mem0::EmbedderFactory::create("broken", ValueMap{}, Value()), zelk::ImportError);
  mem0::EmbedderFactory::provider_to_class()->erase("broken");

  // The second argument marks the map read-only, so set and erase raise TypeError while get still
  // works.
  mem0::ClassPathMap read_only({{"a", std::string("x.A")}}, true);
  EXPECT_FALSE(read_only.is_mutable());
  EXPECT_THROW(read_only.set("b", std::string("x.B")), zelk::TypeError);
  EXPECT_THROW(read_only.erase("a"), zelk::TypeError);
  // get returns a nested optional: the outer level says whether the key exists, and the inner
  // level holds the class path, which may itself be absent.
  EXPECT_EQ(read_only.get("a"), std::optional<std::optional<std::string>>(std::string("x.A")));
}

TEST(MemoryItemRecord, ValidatesFieldsAndDumpsInDeclarationOrder) {
  // Input keys come in any order. The dump below lists fields in declaration order and writes
  // absent optional fields as null.
  auto item = mem0::MemoryItem::from_fields(
      Json{{"memory", "tea"}, {"id", "m1"}, {"hash", nullptr}, {"created_at", "2025-01-01T00:00:00+00:00"}});
  // "score" is passed to model_dump as an excluded field, so it does not appear in the output.
  EXPECT_EQ(item.model_dump({"score"}).dump(),
            R"({"id":"m1","memory":"tea","hash":null,"metadata":null,"created_at":"2025-01-01T00:00:00+00:00","updated_at":null})");
  // Rejected in turn: a number as memory, a missing id, metadata that is not a map, and an unknown
  // key.
  for (const Json& bad : {Json{{"id", "m"}, {"memory", 3}}, Json{{"memory", "x"}},
                          Json{{"id", "m"}, {"memory", "x"}, {"metadata", "m"}},
                          Json{{"id", "m"}, {"memory", "x"}, {"other", 1}}})
    EXPECT_THROW(mem0::MemoryItem::from_fields(bad), zelk::ValidationError) << bad.dump();
}

// Offsets are converted to UTC: 10:00 at +02:00 becomes 08:00, and 10:00 at -01:30 becomes 11:30.
// Text without an offset is taken as UTC, and Z becomes +00:00. Unparseable text, an empty string
// and an impossible calendar day come back unchanged.
TEST(TimestampNormaliser, AnswersUtcTextOrTheInputUnchanged) {
  // Fractions are rewritten to six digits (.500 becomes .500000), and a zero fraction is dropped
  // entirely.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"2025-03-01T10:00:00+02:00", "2025-03-01T08:00:00+00:00"},
      {"2025-03-01T10:00:00.250000-01:30", "2025-03-01T11:30:00.250000+00:00"},
      {"2025-03-01T10:00:00", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00"},
      {"yesterday", "yesterday"},
      {"", ""},
      // Texts already in the written form come back as they are; near misses are rewritten.
      {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T10:00:00.000001+00:00", "2025-03-01T10:00:00.000001+00:00"},
      {"2024-02-29T23:59:59.999999+00:00", "2024-02-29T23:59:59.999999+00:00"},
      {"2025-03-01T10:00:00.000000+00:00", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T10:00:00.500+00:00", "2025-03-01T10:00:00.500000+00:00"},
      {"2025-03-01T10:00:00.250000+01:00", "2025-03-01T09:00:00.250000+00:00"},
      {"2025-02-29T10:00:00+00:00", "2025-02-29T10:00:00+00:00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mem0::_normalize_iso_timestamp_to_utc(in), want);
}

TEST(DeclaredParameters, NamesKindsAndTheUnreadableState) {
  using K = zelk::ParameterKind;
  // The signature lists a receiver, a keyword-only parameter and a catch-all keyword parameter.
  zelk::Signature sig{{"self", K::POSITIONAL_OR_KEYWORD}, {"filters", K::KEYWORD_ONLY}, {"kw", K::VAR_KEYWORD}};
  EXPECT_TRUE(sig.declares("filters"));
  EXPECT_FALSE(sig.declares("top_k"));
  // without_first drops the leading receiver parameter.
  EXPECT_EQ(sig.without_first().names(), (std::vector<std::string>{"filters", "kw"}));
  // An unreadable signature declares nothing, raises ValueError when asked for its names, and is
  // not equal to an empty signature.
  auto hidden = zelk::Signature::unreadable();
  EXPECT_FALSE(hidden.declares("filters"));
  EXPECT_THROW(hidden.names(), zelk::ValueError);
  EXPECT_NE(hidden, zelk::Signature{});
}

}  // namespace
}  // namespace engine_test
