/*
 * Tests the section writers of MemoryManagerConfigBuilder. The fixture first fills in the required
 * sections, then each test overwrites one section or backend option and reads it back, either from
 * build_config() or from build()->get_backend_options(). Writers hang off sub-builders and return
 * the root builder, so calls can be chained. The tests check key order, defaults and the trimming
 * of provider names. They check that later changes to a caller's map do not reach the builder,
 * while invokers are held as the same object. A rejected write leaves the earlier section in
 * place. Knowledge-graph writes merge into the existing option; guardrail writes replace it whole.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config_test_support.hpp"
#include <zelk/errors.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "builder/memory_manager.hpp"
#include "builder/memory_manager/shared.hpp"
#include "config/resolved.hpp"

namespace {

namespace mm = zelk_memory::builder::memory_manager;
using config_test::FakeEMInvoker;
using config_test::FakeLMInvoker;
using config_test::object_at;
using config_test::outcome;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;


class SectionBuildersTest : public ::testing::Test {
 protected:
  // After this, the embedding and llm sections report provider "openai" until a test overwrites
  // them; later tests rely on that to detect unwritten sections.
  SectionBuildersTest() { config_test::write_required_sections(b_); }

  // Builds a full config on every call, so the result reflects every write made so far.
  ValueMap section(const char* key) { return b_.build_config().at(key).as_map(); }
  ValueMap section_config(const char* key) { return section(key).at("config").as_map(); }
  // Returns an empty map when the option was never written, so tests can assert "not written" with
  // empty().
  ValueMap option(const char* key) {
    ValueMap options = b_.build()->get_backend_options();
    return options.contains(key) ? options.at(key).as_map() : ValueMap{};
  }

  mm::MemoryManagerConfigBuilder b_;
};

TEST_F(SectionBuildersTest, EveryWriteReturnsTheRootBuilder) {
  auto em = std::make_shared<FakeEMInvoker>();
  auto lm = std::make_shared<FakeLMInvoker>();
  // Each lambda performs one write. The loop compares the returned address with b_, which covers
  // nested sub-builders such as text_to_graph and graph_data_store as well.
  const std::vector<std::function<mm::MemoryManagerConfigBuilder&()>> writes = {
      [&]() -> auto& { return b_.memory_store.elasticsearch({.host = "h"}); },
      [&]() -> auto& { return b_.memory_store.register_("custom"); },
      [&]() -> auto& { return b_.embedding.openai(); },
      [&]() -> auto& { return b_.embedding.register_(em); },
      [&]() -> auto& { return b_.llm.register_(lm); },
      [&]() -> auto& { return b_.reranker.llm_reranker(); },
      [&]() -> auto& { return b_.reranker.register_("custom"); },
      [&]() -> auto& { return b_.reranker.similarity_based(em); },
      [&]() -> auto& { return b_.guardrail.phrase_matcher(); },
      [&]() -> auto& { return b_.knowledge_graph.text_to_graph.register_(lm); },
      [&]() -> auto& { return b_.knowledge_graph.text_to_graph.openai({.model_id = "m"}); },
      [&]() -> auto& { return b_.knowledge_graph.graph_data_store.neo4j({.uri = "u"}); },
      [&]() -> auto& {
        // Neo4jGraphStoreConfig is initialised positionally as uri, user, password.
        return b_.knowledge_graph.enable({.lm_invoker = lm, .graph_store = mm::Neo4jGraphStoreConfig{"u", "n", "p"}});
      },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(&writes[i](), &b_) << "write " << i;
}

TEST_F(SectionBuildersTest, MemoryStoreSections) {
  // Fields left out take defaults: auto_create_index true, use_ssl and verify_certs false. The key
  // order matches the environment-built section.
  b_.memory_store.elasticsearch(
      {.host = "h", .port = 9200, .collection_name = "c", .embedding_model_dims = 3});
  EXPECT_EQ(section("memory_store").at("provider"), Value("elasticsearch"));
  ValueMap config = section_config("memory_store");
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"host", "port", "collection_name",
                                                     "embedding_model_dims", "auto_create_index",
                                                     "use_ssl", "verify_certs"}));
  EXPECT_EQ(config, (ValueMap{{"host", "h"}, {"port", 9200}, {"collection_name", "c"},
                              {"embedding_model_dims", 3}, {"auto_create_index", true},
                              {"use_ssl", false}, {"verify_certs", false}}));
  // Empty user and password passed explicitly are written. This differs from the environment path,
  // where an empty password is left out.
  b_.memory_store.elasticsearch({.host = "h", .user = "", .password = ""});
  EXPECT_EQ(section_config("memory_store").at("user"), Value(""));
  EXPECT_EQ(section_config("memory_store").at("password"), Value(""));

  // The provider is trimmed, and register_ with no config writes an empty config map.
  b_.memory_store.register_(" elasticsearch ");
  EXPECT_EQ(section("memory_store"), (ValueMap{{"provider", "elasticsearch"}, {"config", ValueMap{}}}));
  // A blank provider is rejected, and the next check confirms the earlier section survived.
  EXPECT_EQ(outcome([&] { b_.memory_store.register_(" \t"); }),
            "ValueError: memory store provider must be provided");
  EXPECT_EQ(section("memory_store").at("provider"), Value("elasticsearch"));
}

TEST_F(SectionBuildersTest, EmbeddingSections) {
  // With no options only the default model is written.
  b_.embedding.openai();
  EXPECT_EQ(section("embedding"), (ValueMap{{"provider", "openai"}, {"config", ValueMap{{"model", "text-embedding-3-small"}}}}));
  // Only the fields given are written, in the order model then api_key.
  b_.embedding.openai({.model = "m", .api_key = "k"});
  EXPECT_EQ(section_config("embedding"), (ValueMap{{"model", "m"}, {"api_key", "k"}}));

  auto em = std::make_shared<FakeEMInvoker>();
  // embedding_dims 0 is kept, but the empty invoke_kwargs map is not written, so only two keys
  // remain.
  b_.embedding.register_(em, {.embedding_dims = 0, .invoke_kwargs = ValueMap{}});
  EXPECT_EQ(section("embedding").at("provider"), Value("zelk_inference"));
  ValueMap config = section_config("embedding");
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"embedding_dims", "em_invoker"}));
  EXPECT_EQ(config.at("embedding_dims"), Value(0));
  // object_at compares raw pointers, proving the section holds the caller's invoker object itself.
  EXPECT_EQ(object_at(config.at("em_invoker")), em.get());
}

TEST_F(SectionBuildersTest, EmbeddingRegisterRefusesRemovedAndUnknownOptions) {
  auto em = std::make_shared<FakeEMInvoker>();
  // A null invoker is reported before any extra keyword is looked at. "model" among the extras
  // gets its own TypeError even alongside top_k. Other unknown keys are listed sorted
  // (embedding_model_dims before top_k), not in the order given.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { b_.embedding.register_(nullptr, {.extra_kwargs = {{"model", "m"}}}); },
       "ValueError: em_invoker must be provided"},
      {[&] { b_.embedding.register_(em, {.extra_kwargs = {{"top_k", 1}, {"model", "m"}}}); },
       "TypeError: `embedding.register(..., model=...)` is no longer supported. Configure the "
       "model on the EM invoker itself, then pass that invoker to `embedding.register(em_invoker, "
       "embedding_dims=..., invoke_kwargs=...)`."},
      {[&] { b_.embedding.register_(em, {.extra_kwargs = {{"top_k", 1}, {"embedding_model_dims", 2}}}); },
       "TypeError: Unexpected keyword argument(s) for `embedding.register`: embedding_model_dims, "
       "top_k. Supported keywords are: `embedding_dims`, `invoke_kwargs`."},
  };
  for (const auto& [call, expected] : cases) EXPECT_EQ(outcome(call), expected);
  // None of the rejected calls wrote, so the fixture's openai section is still in place.
  EXPECT_EQ(section("embedding").at("provider"), Value("openai"));  // nothing written
}

TEST_F(SectionBuildersTest, LanguageModelSections) {
  auto lm = std::make_shared<FakeLMInvoker>();
  // temperature defaults to 0.1 and lm_invoker is always the last key.
  b_.llm.register_(lm);
  ValueMap config = section_config("llm");
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"temperature", "lm_invoker"}));
  EXPECT_EQ(config.at("temperature"), Value(0.1));
  EXPECT_EQ(object_at(config.at("lm_invoker")), lm.get());

  // Optional fields sit between temperature and lm_invoker, in the order model, invoke_kwargs.
  b_.llm.register_(lm, {.model = "m", .temperature = 0.5, .invoke_kwargs = ValueMap{{"top_p", 1}}});
  EXPECT_EQ(section_config("llm").keys(),
            (std::vector<std::string>{"temperature", "model", "invoke_kwargs", "lm_invoker"}));
  EXPECT_EQ(outcome([&] { b_.llm.register_(nullptr); }), "ValueError: lm_invoker must be provided");

  auto component = std::make_shared<zelk_inference::LMComponent>();
  // register_component replaces the whole llm config with just lm_component. The built object's
  // to_dict keeps the same component pointer.
  b_.llm.register_component(component);
  EXPECT_EQ(section("llm"), (ValueMap{{"provider", "zelk_inference"}, {"config", ValueMap{{"lm_component", component}}}}));
  EXPECT_EQ(object_at(b_.build()->to_dict().at("llm").as_map().at("config").as_map().at("lm_component")),
            component.get());
}

// The cases trace the acceptance order. A null object is rejected first, then any object without a
// "run" operation. An object with "run" must also either be an LMComponent or declare "get_main".
TEST_F(SectionBuildersTest, ComponentRegistrationAcceptsOnlyRunnableComponents) {
  struct Runnable : zelk::RuntimeObject, zelk::DeclaredOperations {
    std::string type_name() const override { return "Runnable"; }
    std::optional<zelk::Signature> declared_parameters(std::string_view name) const override {
      // "run" is declared even though its parameters cannot be read, and RunnableWithMain is still
      // accepted, so an unreadable signature counts as callable.
      if (name == "run") return zelk::Signature::unreadable();
      return std::nullopt;
    }
  };
  struct RunnableWithMain : Runnable {
    std::optional<zelk::Signature> declared_parameters(std::string_view name) const override {
      // Declaring "get_main", even with an empty signature, completes the contract.
      if (name == "get_main") return zelk::Signature{};
      return Runnable::declared_parameters(name);
    }
  };
  // Accepted by type alone, without declaring any operation itself.
  struct MemoryComponent : zelk_inference::LMComponent {};
  const std::pair<std::shared_ptr<zelk::RuntimeObject>, std::string> cases[] = {
      {nullptr, "ValueError: lm_component must be provided"},
      {std::make_shared<FakeLMInvoker>(), "ValueError: lm_component must expose a callable 'run' method"},
      {std::make_shared<Runnable>(),
       "ValueError: lm_component must be an LMComponent instance or expose a compatible component contract"},
      {std::make_shared<RunnableWithMain>(), "ok"},
      {std::make_shared<MemoryComponent>(), "ok"},
  };
  for (const auto& [object, expected] : cases) {
    const auto& component = object;
    EXPECT_EQ(outcome([&] { b_.llm.register_component(component); }), expected);
    // After a rejection the llm provider must still be "openai". The section is then reset so each
    // case starts from the same state.
    if (expected != "ok") EXPECT_EQ(section("llm").at("provider"), Value("openai"));
    b_.set_provider_config("llm", "openai", ValueMap{});
  }
}

TEST_F(SectionBuildersTest, LlmRerankerComposition) {
  // The defaults are a nested openai llm section with temperature 0.0 and max_tokens 100, repeated
  // at the reranker's top level.
  b_.reranker.llm_reranker();
  EXPECT_EQ(section("reranker").at("provider"), Value("llm_reranker"));
  EXPECT_EQ(section_config("reranker"),
            (ValueMap{{"llm", ValueMap{{"provider", "openai"},
                                       {"config", ValueMap{{"temperature", 0.0}, {"max_tokens", 100}}}}},
                      {"temperature", 0.0},
                      {"max_tokens", 100}}));

  // The caller's temperature 0.7 is overridden by 0.0 but keeps its first position. max_tokens and
  // api_key are appended after the caller's keys, and the provider " anthropic " is trimmed.
  ValueMap llm_config{{"temperature", 0.7}, {"model", "m"}, {"seed", 1}};
  b_.reranker.llm_reranker({.llm_provider = " anthropic ", .api_key = "k", .top_k = 3,
                            .scoring_prompt = "p", .llm_config = llm_config});
  // The seed stays 1 in the section because the map's contents are taken when llm_reranker is
  // called.
  llm_config.set("seed", 2);  // the caller's later change does not reach the section
  ValueMap config = section_config("reranker");
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"llm", "temperature", "max_tokens", "api_key",
                                                     "top_k", "scoring_prompt"}));
  ValueMap nested = config.at("llm").as_map();
  EXPECT_EQ(nested.at("provider"), Value("anthropic"));
  EXPECT_EQ(nested.at("config"), Value(ValueMap{{"temperature", 0.0}, {"model", "m"}, {"seed", 1},
                                                {"max_tokens", 100}, {"api_key", "k"}}));
  EXPECT_EQ(nested.at("config").as_map().keys().front(), "temperature");

  // A blank nested provider is rejected, and the comparison with the saved config shows nothing
  // changed.
  EXPECT_EQ(outcome([&] { b_.reranker.llm_reranker({.llm_provider = "  "}); }),
            "ValueError: reranker LLM provider must be provided");
  EXPECT_EQ(section_config("reranker"), config);
}

TEST_F(SectionBuildersTest, SimilarityAndGenericRerankersKeepTheirInvokerByReference) {
  auto em = std::make_shared<FakeEMInvoker>();
  // The chain continues from the returned root. Switching to similarity_based replaces the whole
  // config, so no "llm" key remains, and an empty invoke_kwargs map is written here.
  b_.reranker.llm_reranker().reranker.similarity_based(em, {.invoke_kwargs = ValueMap{}});
  EXPECT_EQ(section("reranker").at("provider"), Value("zelk_retrieval_similarity"));
  EXPECT_EQ(section_config("reranker").at("invoke_kwargs"), Value(ValueMap{}));
  EXPECT_FALSE(section_config("reranker").contains("llm"));
  EXPECT_EQ(outcome([&] { b_.reranker.similarity_based(nullptr); }),
            "ValueError: em_invoker must be provided");

  ValueMap generic{{"em_invoker", em}, {"top_k", 5}};
  // The provider is trimmed and the map's contents are taken at the call: top_k stays 5 after the
  // caller sets 6, while em_invoker stays the same object.
  b_.reranker.register_(" zelk_retrieval_similarity ", generic);
  generic.set("top_k", 6);
  ValueMap config = b_.build()->to_dict().at("reranker").as_map().at("config").as_map();
  EXPECT_EQ(object_at(config.at("em_invoker")), em.get());
  EXPECT_EQ(config.at("top_k"), Value(5));
  EXPECT_EQ(outcome([&] { b_.reranker.register_(""); }), "ValueError: reranker provider must be provided");
}

// Each phrase_matcher call replaces the option's config whole instead of merging.
TEST_F(SectionBuildersTest, GuardrailOptionIsReplacedWhole) {
  b_.guardrail.phrase_matcher();
  EXPECT_EQ(option("memory_input_guardrail"),
            (ValueMap{{"provider", "zelk_guardrail_phrase_matcher"}, {"config", ValueMap{}}}));
  // resolve_memory_config reads this backend option into its memory_input_guardrail slice.
  EXPECT_FALSE(zelk_memory::config::resolve_memory_config(b_.build()).memory_input_guardrail.empty());

  // Phrases are lower-cased, inner whitespace is collapsed and duplicates are dropped in favour of
  // the first. model_name is trimmed.
  b_.guardrail.phrase_matcher({.banned_phrases = std::vector<std::string>{"Hello  World", "hello world", "Other"},
                               .model_name = " en_core_web_md "});
  const ValueMap expected{{"banned_phrases", ValueList{"hello world", "other"}},
                          {"model_name", "en_core_web_md"}};
  EXPECT_EQ(option("memory_input_guardrail").at("config"), Value(expected));

  // In the first case both phrase and model name are blank, but the phrase error is reported, so
  // phrases are checked first.
  const std::pair<mm::PhraseMatcherOptions, std::string> failures[] = {
      {{.banned_phrases = std::vector<std::string>{"ok", " "}, .model_name = "  "},
       "ValueError: guardrail phrase must be a non-empty string"},
      {{.model_name = "  "}, "ValueError: model_name must be a non-empty string"},
  };
  for (const auto& failure : failures) {
    EXPECT_EQ(outcome([&] { b_.guardrail.phrase_matcher(failure.first); }), failure.second);
    // Neither rejected call disturbs the last accepted config.
    EXPECT_EQ(option("memory_input_guardrail").at("config"), Value(expected));
  }

  // An explicitly empty phrase list gives an empty config, with neither banned_phrases nor
  // model_name.
  b_.guardrail.phrase_matcher({.banned_phrases = std::vector<std::string>{}});
  EXPECT_EQ(option("memory_input_guardrail").at("config"), Value(ValueMap{}));
}

// text_to_graph writes merge field by field into the option rather than replacing it.
TEST_F(SectionBuildersTest, TextToGraphWritesMerge) {
  auto first = std::make_shared<FakeLMInvoker>();
  auto second = std::make_shared<FakeLMInvoker>();
  auto& t2g = b_.knowledge_graph.text_to_graph;
  // Defaults are strict_mode true and use_structured_output false, with lm_invoker last.
  t2g.register_(first);
  ValueMap written = option("knowledge_graph").at("text_to_graph").as_map();
  EXPECT_EQ(written.keys(), (std::vector<std::string>{"strict_mode", "use_structured_output", "lm_invoker"}));
  EXPECT_EQ(written.at("strict_mode"), Value(true));
  EXPECT_EQ(written.at("use_structured_output"), Value(false));

  // Relationships may be bare names or (source, relation, target) triples. Triples are stored as
  // three-item lists.
  t2g.register_(first, {.model_id = "openai/gpt",
                        .credentials = mm::ModelCredentials(ValueMap{{"key", "a"}}),
                        .config = ValueMap{{"temperature", 0}},
                        .allowed_nodes = std::vector<std::string>{"Person"},
                        .allowed_relationships = std::vector<mm::AllowedRelationship>{
                            "KNOWS", std::array<std::string, 3>{"Person", "LIKES", "Thing"}}});
  // Fields left out are kept from the earlier write (model_id). Credentials are merged key by key.
  // The empty config map leaves the earlier config in place, while the empty allowed_nodes list
  // overwrites it.
  t2g.register_(second, {.credentials = mm::ModelCredentials(ValueMap{{"org", "o"}}),
                         .config = ValueMap{},
                         .allowed_nodes = std::vector<std::string>{},
                         .strict_mode = false});
  written = option("knowledge_graph").at("text_to_graph").as_map();
  EXPECT_EQ(object_at(written.at("lm_invoker")), second.get());
  EXPECT_EQ(written.at("model_id"), Value("openai/gpt"));
  EXPECT_EQ(written.at("strict_mode"), Value(false));
  EXPECT_EQ(written.at("credentials"), Value(ValueMap{{"key", "a"}, {"org", "o"}}));
  EXPECT_EQ(written.at("config"), Value(ValueMap{{"temperature", 0}}));
  EXPECT_EQ(written.at("allowed_nodes"), Value(ValueList{}));
  EXPECT_EQ(written.at("allowed_relationships"),
            Value(ValueList{"KNOWS", ValueList{"Person", "LIKES", "Thing"}}));
  EXPECT_EQ(outcome([&] { t2g.register_(nullptr); }), "ValueError: lm_invoker must be provided");
}

TEST_F(SectionBuildersTest, TextToGraphOpenAIBuildsItsInvoker) {
  // openai builds an OpenAILMInvoker from model_id instead of storing model_id as a key.
  b_.knowledge_graph.text_to_graph.openai({.model_id = "gpt-x"});
  ValueMap written = option("knowledge_graph").at("text_to_graph").as_map();
  EXPECT_FALSE(written.contains("model_id"));
  auto invoker = written.at("lm_invoker").object_as<zelk_inference::OpenAILMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "gpt-x");
  // Without api_key, base_url or hyperparameters, the built invoker has none of them.
  EXPECT_FALSE(invoker->api_key() || invoker->base_url() || invoker->default_hyperparameters());

  b_.knowledge_graph.text_to_graph.openai({.model_id = "gpt-y", .api_key = "k", .base_url = "http://b",
                                           .allowed_nodes = std::vector<std::string>{"N"}});
  written = option("knowledge_graph").at("text_to_graph").as_map();
  invoker = written.at("lm_invoker").object_as<zelk_inference::OpenAILMInvoker>();
  EXPECT_EQ(invoker->api_key(), "k");
  EXPECT_EQ(invoker->base_url(), "http://b");
  EXPECT_EQ(written.at("allowed_nodes"), Value(ValueList{"N"}));
}

TEST_F(SectionBuildersTest, EnableWritesExtractionAndStoreInOneCall) {
  auto lm = std::make_shared<FakeLMInvoker>();
  // enable needs both lm_invoker and graph_store. The rejected calls write nothing, so the option
  // stays absent.
  EXPECT_EQ(outcome([&] { b_.knowledge_graph.enable({}); }), "ValueError: lm_invoker must be provided");
  EXPECT_EQ(outcome([&] { b_.knowledge_graph.enable({.lm_invoker = lm}); }),
            "ValueError: graph_store must be provided");
  EXPECT_TRUE(option("knowledge_graph").empty());

  // enable writes the store and sets strict_mode back to true, yet keeps the earlier model_id. The
  // store config gets the default pool size of 100.
  b_.knowledge_graph.text_to_graph.register_(lm, {.model_id = "kept", .strict_mode = false});
  b_.knowledge_graph.enable({.lm_invoker = lm, .graph_store = mm::Neo4jGraphStoreConfig{"bolt://n", "neo4j", "pw"}});
  ValueMap kg = option("knowledge_graph");
  EXPECT_EQ(kg.at("graph_data_store"),
            Value(ValueMap{{"provider", "neo4j"},
                           {"config", ValueMap{{"uri", "bolt://n"}, {"user", "neo4j"}, {"password", "pw"},
                                               {"max_connection_pool_size", 100}}}}));
  ValueMap t2g = kg.at("text_to_graph").as_map();
  EXPECT_EQ(t2g.at("model_id"), Value("kept"));
  EXPECT_EQ(t2g.at("strict_mode"), Value(true));

  // A later store write replaces only graph_data_store and leaves text_to_graph as it was.
  b_.knowledge_graph.graph_data_store.neo4j({.uri = "bolt://other", .max_connection_pool_size = 5});
  kg = option("knowledge_graph");
  EXPECT_EQ(kg.at("graph_data_store").as_map().at("config").as_map().at("uri"), Value("bolt://other"));
  EXPECT_EQ(kg.at("text_to_graph").as_map(), t2g);
}

TEST_F(SectionBuildersTest, GraphStoreAloneSwitchesTheKnowledgeGraphOn) {
  // Without any knowledge-graph write the resolved slice is empty. A store with empty strings is
  // enough to create it.
  EXPECT_TRUE(zelk_memory::config::resolve_memory_config(b_.build()).knowledge_graph.empty());
  b_.knowledge_graph.graph_data_store.neo4j({.uri = "", .user = "", .password = ""});
  EXPECT_EQ(zelk_memory::config::resolve_memory_config(b_.build()).knowledge_graph.keys(),
            (std::vector<std::string>{"graph_data_store"}));
}

TEST(Neo4jGraphStoreConfigTest, RecordDefaultsAndDictionary) {
  // Positional initialisation gives the same record as designated fields, and
  // max_connection_pool_size defaults to 100.
  const mm::Neo4jGraphStoreConfig record{"bolt://n", "neo4j", "secret"};
  EXPECT_EQ(record.max_connection_pool_size, 100);
  EXPECT_EQ(record, (mm::Neo4jGraphStoreConfig{.uri = "bolt://n", .user = "neo4j", .password = "secret"}));
  // to_config_dict keeps the field order and writes the password as given.
  EXPECT_EQ(record.to_config_dict().keys(),
            (std::vector<std::string>{"uri", "user", "password", "max_connection_pool_size"}));
  EXPECT_EQ(record.to_config_dict().at("password"), Value("secret"));
}

}  // namespace
