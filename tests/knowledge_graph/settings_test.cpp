// Knowledge-graph settings from the configuration and the environment, and the default builders.
#include "knowledge/builders.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include <zelk/errors.hpp>
#include "knowledge/extractors/zelk_misc_text_to_graph_extractor.hpp"
#include <zelk_testing/env_guard.hpp>

namespace {

using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
namespace kb = zelk_memory::knowledge::builders;
namespace kd = zelk_memory::knowledge::builders::detail;

// The variables the tests read or write; CleanEnv unsets each of them so a value from the
// surrounding shell cannot change any expectation.
const std::vector<std::string> kVariables = {
    "KNOWLEDGE_GRAPH_LLM_MODEL_ID",      "KNOWLEDGE_GRAPH_LLM_CREDENTIALS",   "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON",
    "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON",   "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON",
    "KNOWLEDGE_GRAPH_STORE_PROVIDER",    "NEO4J_URI",                          "NEO4J_USER",
    "NEO4J_PASSWORD",                    "NEO4J_MAX_CONNECTION_POOL_SIZE",     "OPENAI_API_KEY",
    "OPENAI_BASE_URL"};

// Every knowledge-graph variable unset, then the row's own set.
struct CleanEnv {
  // Each row's unsets and sets go through this one guard, and the ClientSettings test reaches it
  // directly to change variables inside the same scope.
  zelk::testing::EnvGuard guard;
  // Clearing runs before the row's own assignments, so a row can set any listed variable without
  // it being wiped again.
  explicit CleanEnv(const std::vector<std::pair<std::string, std::string>>& set = {}) {
    for (const auto& name : kVariables) guard.unset(name);
    for (const auto& [name, value] : set) guard.set(name, value);
  }
};

// Only the type name is overridden, so describe renders it as "<FakeInvoker>" and the last check
// of the precedence test compares it by pointer.
class FakeInvoker : public zelk_inference::BaseLMInvoker {
 public:
  std::string type_name() const override { return "FakeInvoker"; }
};

// Objects print as their type name in angle brackets and other values as dumped JSON, so null
// prints as null and text keeps its quotes, which lets a row tell an empty id ("\"\"") from an
// absent one ("null").
std::string describe(const Value& value) { return value.is_object() ? "<" + value.as_object()->type_name() + ">" : value.to_json().dump(); }

struct LLMRow {
  std::string name;
  ValueMap text_to_graph;
  std::vector<std::pair<std::string, std::string>> env;
  std::string lm_invoker;  // "" none, else the invoker's type name
  std::string model_id;    // JSON of the field
  std::string credentials;
  std::string config;
};

// Runs every row against a fresh environment and compares each field as rendered by describe. An
// explicit lm_invoker returns that invoker with model_id, credentials and config null, ignoring
// variables. A configured model_id, even an empty one that gives way to the variable, resolves
// credentials in this order: the configured value, even an empty mapping, then the credentials
// JSON variable, then the text variable, then OPENAI_API_KEY. JSON null and blank text count as
// unset.
TEST(KnowledgeGraphSettings, LLMSettingsFollowTheirPrecedence) {
  auto invoker = std::make_shared<FakeInvoker>();
  // Example: row three has no variables, so the model is trimmed from "  gpt-x  " and, with the
  // text key "sk", an OpenAILMInvoker is built, after which model_id, credentials and config all
  // read null. Row five has no key anywhere, so only the trimmed "gpt-x" comes back and no invoker
  // is built.
  const std::vector<LLMRow> rows = {
      {"nothing anywhere", {}, {}, "", "null", "null", "null"},
      {"explicit invoker keeps the section's values, no environment",
       {{"lm_invoker", invoker}, {"model_id", "mine"}},
       {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "other"}, {"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "{\"t\": 1}"}, {"OPENAI_API_KEY", "k"}},
       "<FakeInvoker>", "\"mine\"", "null", "null"},
      {"bare model and key build the OpenAI invoker",
       {{"model_id", "  gpt-x  "}, {"credentials", "sk"}}, {}, "<OpenAILMInvoker>", "null", "null", "null"},
      {"empty section id gives way to the variable",
       {{"model_id", ""}}, {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "org/model"}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "c"}},
       "", "\"org/model\"", "\"c\"", "null"},
      {"model without credentials is left to the transformer",
       {{"model_id", " gpt-x "}}, {}, "", "\"gpt-x\"", "null", "null"},
      {"credentials JSON wins over the text variable",
       {{"model_id", "a/b"}}, {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "{\"api_key\": \"j\"}"}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "t"}},
       "", "\"a/b\"", "{\"api_key\":\"j\"}", "null"},
      {"JSON null and blank text fall through to OPENAI_API_KEY",
       {{"model_id", "a/b"}},
       {{"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "null"}, {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", "   "}, {"OPENAI_API_KEY", "ok"}, {"OPENAI_BASE_URL", ""}},
       "", "\"a/b\"", "{\"api_key\":\"ok\"}", "null"},
      {"configured empty credentials count as configured",
       {{"model_id", "a/b"}, {"credentials", ValueMap{}}}, {{"OPENAI_API_KEY", "ok"}}, "", "\"a/b\"", "{}", "null"},
      {"config from the variable when the section's is empty",
       {{"config", ValueMap{}}}, {{"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", " {\"temperature\": 0} "}}, "", "null", "null",
       "{\"temperature\":0}"},
      {"empty variable model id stays an empty text",
       {}, {{"KNOWLEDGE_GRAPH_LLM_MODEL_ID", ""}}, "", "\"\"", "null", "null"},
      {"mapping credentials with a blank key build nothing",
       {{"model_id", "gpt-x"}, {"credentials", ValueMap{{"api_key", " "}}}}, {}, "", "\"gpt-x\"", "{\"api_key\":\" \"}", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CleanEnv env(row.env);
    const auto llm = kd::_resolve_transformer_llm_config(row.text_to_graph);
    // A null invoker is compared as "" rather than "null", matching the row convention for no
    // invoker.
    EXPECT_EQ(llm.lm_invoker.is_null() ? "" : describe(llm.lm_invoker), row.lm_invoker);
    EXPECT_EQ(describe(llm.model_id), row.model_id);
    EXPECT_EQ(describe(llm.credentials), row.credentials);
    EXPECT_EQ(describe(llm.config), row.config);
  }
  CleanEnv env;
  // The explicit invoker comes back as the same object, checked by comparing the raw pointers.
  EXPECT_EQ(kd::_resolve_transformer_llm_config({{"lm_invoker", invoker}}).lm_invoker.as_object().get(), invoker.get());
}

// The model name is trimmed but the api key and base URL are passed through as given, except that
// a blank base URL becomes absent.
TEST(KnowledgeGraphSettings, OpenAIInvokerArguments) {
  CleanEnv env;
  auto built = kd::_build_openai_lm_invoker(" gpt-x ", ValueMap{{"api_key", " k "}, {"base_url", "http://h/v1"}});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->model_name(), "gpt-x");
  EXPECT_EQ(built->api_key(), " k ");
  EXPECT_EQ(built->base_url(), "http://h/v1");
  // A base URL of only white space yields no base URL at all.
  EXPECT_FALSE(kd::_build_openai_lm_invoker("gpt-x", ValueMap{{"api_key", "k"}, {"base_url", " "}})->base_url());
  // Plain text credentials are used as the key even when empty, so a builder still comes back.
  EXPECT_EQ(kd::_build_openai_lm_invoker("gpt-x", "")->api_key(), "");
  // A model name with a provider prefix builds nothing, unlike the bare "gpt-x".
  EXPECT_FALSE(kd::_build_openai_lm_invoker("openai/gpt-x", "k"));
  // Null credentials give no key source, so nothing is built.
  EXPECT_FALSE(kd::_build_openai_lm_invoker("gpt-x", Value(nullptr)));
}

// The config variable is parsed even though an explicit invoker makes its value unused, so
// malformed JSON still fails and the message names the variable.
TEST(KnowledgeGraphSettings, MalformedJsonVariablesNameTheVariable) {
  CleanEnv env({{"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", "{oops"}});
  auto invoker = std::make_shared<FakeInvoker>();
  try {
    kd::_resolve_transformer_llm_config({{"lm_invoker", invoker}});
    FAIL() << "no error";
  } catch (const zelk::ValueError& error) {
    EXPECT_STREQ(error.what(), "Environment variable KNOWLEDGE_GRAPH_LLM_CONFIG_JSON must contain valid JSON");
  }
}

TEST(KnowledgeGraphSettings, Coercions) {
  CleanEnv env({{"KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "[\"FromEnv\"]"},
                {"KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON", "[\"KNOWS\"]"}});
  using Texts = std::vector<std::string>;
  // Entries are turned into text, so the number 1 becomes "1".
  EXPECT_EQ(kd::_coerce_optional_string_list(ValueList{1, "Person"}), (Texts{"1", "Person"}));
  // A single string is not accepted as a one-item list; the result is empty optional.
  EXPECT_EQ(kd::_coerce_optional_string_list("Person"), std::nullopt);
  // An explicit empty list stays empty and does not fall back to the variable.
  EXPECT_EQ(kd::_coerce_optional_string_list(ValueList{}), Texts{});
  // Null falls back to KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON set above, giving ["FromEnv"].
  EXPECT_EQ(kd::_coerce_optional_string_list(nullptr), Texts{"FromEnv"});

  // Plain strings are kept, three-item lists become triples, and the two-item list and the number
  // 7 are dropped, leaving two entries.
  const auto relationships = kd::_coerce_optional_relationship_list(
      ValueList{"KNOWS", ValueList{"Person", "WORKS_AT", "Org"}, ValueList{"a", "b"}, 7});
  ASSERT_TRUE(relationships);
  ASSERT_EQ(relationships->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*relationships)[0]), "KNOWS");
  EXPECT_EQ(std::get<1>((*relationships)[1]), (std::array<std::string, 3>{"Person", "WORKS_AT", "Org"}));
  // Unlike the node list, a relationship list with no usable entries, or an empty one, gives no
  // list at all.
  EXPECT_FALSE(kd::_coerce_optional_relationship_list(ValueList{Value(ValueList{"a", "b"})}));
  EXPECT_FALSE(kd::_coerce_optional_relationship_list(ValueList{}));
  // Null falls back to KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON, so a list is returned.
  EXPECT_TRUE(kd::_coerce_optional_relationship_list(nullptr));

  struct BoolRow {
    Value value;
    bool expected;
  };
  // With default true: text is trimmed and matched ignoring case, so " Yes " is true; "no", "off"
  // and "" are false; null takes the default; numbers are true when non-zero.
  for (const auto& row : std::vector<BoolRow>{{" Yes ", true}, {"no", false}, {"off", false}, {"", false},
                                              {nullptr, true}, {0, false}, {2, true}, {false, false}}) {
    EXPECT_EQ(kd::_coerce_bool(row.value, true), row.expected) << row.value.to_json().dump();
  }
  // Text is trimmed before parsing, null and the empty string take the default 100, and 2.9 is
  // truncated to 2.
  EXPECT_EQ(kd::_coerce_int("25", 100), 25);
  EXPECT_EQ(kd::_coerce_int(" 25 ", 100), 25);
  EXPECT_EQ(kd::_coerce_int(nullptr, 100), 100);
  EXPECT_EQ(kd::_coerce_int("", 100), 100);
  EXPECT_EQ(kd::_coerce_int(2.9, 100), 2);
  // "2.5" and a list are rejected, and so is text of only spaces, even though the empty string
  // takes the default.
  for (const Value& bad : {Value("2.5"), Value("  "), Value(ValueList{})}) {
    try {
      kd::_coerce_int(bad, 100);
      ADD_FAILURE() << "no error for " << bad.to_json().dump();
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), "Knowledge graph integer configuration must be a valid integer");
    }
  }
}

// Returns the message of any zelk::Error the builder throws, or "no error"; other exception types
// pass through to the test.
template <class F>
std::string error_of(F&& build) {
  try {
    build();
  } catch (const zelk::Error& error) {
    return error.what();
  }
  return "no error";
}

TEST(KnowledgeGraphBuilders, ExtractorNeedsOneModel) {
  CleanEnv env({{"OPENAI_API_KEY", "k"}});
  // An API key alone is not a model, so building without any model fails with this message.
  EXPECT_EQ(error_of([] { kb::build_default_text_to_graph_extractor(kb::read_text_to_graph_settings({})); }),
            "Knowledge graph requires one LLM configuration. Set config.knowledge_graph.text_to_graph.lm_invoker, "
            "config.knowledge_graph.text_to_graph.model_id, or KNOWLEDGE_GRAPH_LLM_MODEL_ID.");

  auto invoker = std::make_shared<FakeInvoker>();
  auto extractor = std::dynamic_pointer_cast<zelk_memory::knowledge::extractors::ZelkMiscTextToGraphExtractor>(
      kb::build_default_text_to_graph_extractor(kb::read_text_to_graph_settings(
          ValueMap{{"text_to_graph", ValueMap{{"lm_invoker", invoker}, {"model_id", "ignored"}}}})));
  ASSERT_TRUE(extractor);
  auto transformer = std::dynamic_pointer_cast<zelk_misc::LMBasedGraphTransformer>(extractor->transformer());
  ASSERT_TRUE(transformer);
  EXPECT_EQ(transformer->lm_invoker().get(), invoker.get());
  EXPECT_FALSE(transformer->options().model_id);
  // The default extractor turns strict mode on and structured output off.
  EXPECT_TRUE(transformer->options().strict_mode);
  EXPECT_FALSE(transformer->options().use_structured_output);

  // A bare model with the environment's key: the OpenAI invoker.
  env.guard.set("KNOWLEDGE_GRAPH_LLM_MODEL_ID", "gpt-x");
  extractor = std::dynamic_pointer_cast<zelk_memory::knowledge::extractors::ZelkMiscTextToGraphExtractor>(
      kb::build_default_text_to_graph_extractor(kb::read_text_to_graph_settings({})));
  auto openai = std::dynamic_pointer_cast<zelk_inference::OpenAILMInvoker>(extractor->transformer()->lm_invoker());
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->model_name(), "gpt-x");
}

TEST(KnowledgeGraphBuilders, ClientSettings) {
  const std::string connection =
      "Knowledge graph requires Neo4j connection settings. Set config.knowledge_graph.graph_data_store.config or "
      "NEO4J_URI/USER/PASSWORD.";
  {
    CleanEnv env({{"NEO4J_URI", "bolt://127.0.0.1:7687"}, {"NEO4J_USER", "neo4j"}});
    // URI and user without a password are not enough.
    EXPECT_EQ(error_of([] { kb::build_default_knowledge_client(kb::read_graph_data_store_settings({})); }), connection);
    // A password of only white space counts as missing.
    env.guard.set("NEO4J_PASSWORD", "  ");
    EXPECT_EQ(error_of([] { kb::build_default_knowledge_client(kb::read_graph_data_store_settings({})); }), connection);
    env.guard.set("NEO4J_PASSWORD", "secret");
    EXPECT_TRUE(kb::build_default_knowledge_client(kb::read_graph_data_store_settings({})));
    // The pool size defaults to 100 when neither the section nor the variable sets it.
    const kb::GraphDataStoreSettings from_env = kb::read_graph_data_store_settings({});
    EXPECT_EQ(std::tie(from_env.uri, from_env.user, from_env.password, from_env.max_connection_pool_size),
              std::make_tuple("bolt://127.0.0.1:7687", "neo4j", "secret", 100));
    // Section fields merge one by one with the variables: the URI is trimmed and overrides
    // NEO4J_URI, the user still comes from NEO4J_USER, and the text "7" becomes the pool size.
    const kb::GraphDataStoreSettings configured = kb::read_graph_data_store_settings(ValueMap{
        {"graph_data_store", ValueMap{{"config", ValueMap{{"uri", " bolt://other "}, {"max_connection_pool_size", "7"}}}}}});
    EXPECT_EQ(std::tie(configured.uri, configured.user, configured.max_connection_pool_size),
              std::make_tuple("bolt://other", "neo4j", 7));
    // A configured password of white space does not fall back to the variable.
    EXPECT_EQ(error_of([] {
                kb::build_default_knowledge_client(kb::read_graph_data_store_settings(
                    ValueMap{{"graph_data_store", ValueMap{{"config", ValueMap{{"password", "  "}}}}}}));
              }),
              connection);
    // The provider is trimmed but matched case-sensitively: "Neo4j" is rejected while " neo4j "
    // builds a client.
    EXPECT_EQ(error_of([] {
                kb::build_default_knowledge_client(kb::read_graph_data_store_settings(ValueMap{{"graph_data_store", ValueMap{{"provider", "Neo4j"}}}}));
              }),
              "Unsupported knowledge graph store provider: Neo4j");
    EXPECT_TRUE(kb::build_default_knowledge_client(kb::read_graph_data_store_settings(ValueMap{{"graph_data_store", ValueMap{{"provider", " neo4j "}}}})));
    // The provider variable applies when the section names none.
    env.guard.set("KNOWLEDGE_GRAPH_STORE_PROVIDER", "memgraph");
    EXPECT_EQ(error_of([] { kb::build_default_knowledge_client(kb::read_graph_data_store_settings({})); }),
              "Unsupported knowledge graph store provider: memgraph");
    // A blank configured provider does not hand over to the "memgraph" variable; the build
    // succeeds.
    EXPECT_TRUE(kb::build_default_knowledge_client(kb::read_graph_data_store_settings(ValueMap{{"graph_data_store", ValueMap{{"provider", "  "}}}})));
    env.guard.unset("KNOWLEDGE_GRAPH_STORE_PROVIDER");
    // A malformed pool-size variable surfaces as the integer coercion error at read or build time.
    env.guard.set("NEO4J_MAX_CONNECTION_POOL_SIZE", "2.5");
    EXPECT_EQ(error_of([] { kb::build_default_knowledge_client(kb::read_graph_data_store_settings({})); }),
              "Knowledge graph integer configuration must be a valid integer");
    // A configured 25 wins over the broken variable.
    EXPECT_EQ(kb::read_graph_data_store_settings(
                  ValueMap{{"graph_data_store", ValueMap{{"config", ValueMap{{"max_connection_pool_size", 25}}}}}})
                  .max_connection_pool_size,
              25);
  }
}

}  // namespace
