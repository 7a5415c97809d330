/*
 * Checks that the default memory-config sections are built from environment variables. Each test
 * starts from the environment that set_default_env writes into the EnvGuard, changes single
 * variables, then calls the builders through both the builder and memory_manager namespaces. It
 * compares keys, key order, values and the settings of the invokers that were built. Integer
 * variables are run through a table of accepted and rejected spellings. Every failure is checked
 * twice: as the ValueError text, and as the ERROR record in LogCapture, whose logger name shows
 * which module reported it.
 */
#include <gtest/gtest.h>

#include "config_test_support.hpp"
#include <zelk/errors.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include "builder/default_resolver.hpp"
#include "builder/memory_manager/shared.hpp"
#include <zelk_testing/log_capture.hpp>

namespace {

namespace builder = zelk_memory::builder;
namespace mm = zelk_memory::builder::memory_manager;
using config_test::outcome;
using zelk::Value;
using zelk::ValueMap;
using zelk_core::LogRecord;

// Logger names compared against LogRecord::logger. RESOLVER_LOGGER marks records from
// default_resolver, and SHARED_LOGGER marks records from the shared memory_manager helpers.
constexpr const char* RESOLVER_LOGGER = "zelk_memory.builder.default_resolver";
constexpr const char* SHARED_LOGGER = "zelk_memory.builder.memory_manager.shared";

// Log-message prefixes. The tests append only the variable name to them, so a raw value never
// appears in an expected record.
const std::string MISSING_LINE = "Missing required environment variable for default memory config: ";
const std::string INTEGER_LINE = "Environment variable for default memory config must be an integer: ";

// EnvGuard and LogCapture are fixture members, so gtest gives each test a fresh pair.
class EnvDefaultsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so every test starts from the same default variables before its
  // own set and unset calls.
  void SetUp() override { config_test::set_default_env(env_); }

  zelk::testing::EnvGuard env_;
  zelk::testing::LogCapture logs_;
};


TEST_F(EnvDefaultsTest, ElasticsearchSectionFromEnvironment) {
  // The spaces around the host are kept, as the check on "host" shows. The port " 4_2 " is trimmed
  // and its single underscore between digits is accepted, giving 42.
  env_.set("ELASTICSEARCH_HOST", " es.local ").set("ELASTICSEARCH_PORT", " 4_2 ");
  ValueMap config = mm::build_default_elasticsearch_config();
  // The key order is fixed. user and password are absent because neither variable is set by
  // default.
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"host", "port", "collection_name",
                                                     "embedding_model_dims", "auto_create_index",
                                                     "use_ssl", "verify_certs"}));
  EXPECT_EQ(config.at("host"), Value(" es.local "));
  EXPECT_EQ(config.at("port"), Value(42));
  // ELASTICSEARCH_EMBEDDING_MODEL_DIMS is required here (the embedding test shows this builder
  // throws once it is unset), so 1536 is the value the default environment supplies.
  EXPECT_EQ(config.at("embedding_model_dims"), Value(1536));
  EXPECT_TRUE(config.at("auto_create_index").as_bool());
  EXPECT_FALSE(config.at("use_ssl").as_bool());
  EXPECT_FALSE(config.at("verify_certs").as_bool());

  // An empty password counts as unset, so "user" is the last key and no "password" follows it.
  env_.set("ELASTICSEARCH_USER", "elastic").set("ELASTICSEARCH_PASSWORD", "");
  EXPECT_EQ(builder::build_default_elasticsearch_config().keys().back(), "user");
  // The reverse case: a password alone is written and no "user" key appears.
  env_.unset("ELASTICSEARCH_USER").set("ELASTICSEARCH_PASSWORD", "pw");
  EXPECT_EQ(builder::build_default_elasticsearch_config().at("password"), Value("pw"));
  EXPECT_FALSE(builder::build_default_elasticsearch_config().contains("user"));
  // Successful reads never log.
  EXPECT_TRUE(logs_.records().empty());
}

// In accepted rows, surrounding whitespace, leading zeros, a sign and single underscores between
// digits are allowed. Rejected rows cover a decimal point, hex, letters, a doubled or leading
// underscore, and blank text.
TEST_F(EnvDefaultsTest, IntegerRuleTable) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {" 42 ", 42}, {"0042", 42}, {"-7", -7}, {"+0", 0}, {"1_000", 1000},
      {"42.0", std::nullopt}, {"0x10", std::nullopt}, {"abc", std::nullopt},
      {"1__0", std::nullopt}, {"   ", std::nullopt}, {"_1", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE("'" + raw + "'");
    env_.set("ELASTICSEARCH_PORT", raw);
    // Cleared per row so each row's log records are checked on their own.
    logs_.clear();
    // For accepted values the required and optional accessors must agree.
    if (expected) {
      EXPECT_EQ(builder::get_required_int_env("ELASTICSEARCH_PORT"), *expected);
      EXPECT_EQ(mm::get_optional_int_env("ELASTICSEARCH_PORT"), expected);
      EXPECT_TRUE(logs_.records().empty());
    } else {
      // The message names the variable but not the value, and the record comes from the resolver's
      // logger.
      EXPECT_EQ(outcome([] { builder::get_required_int_env("ELASTICSEARCH_PORT"); }),
                "ValueError: Environment variable ELASTICSEARCH_PORT must be an integer");
      EXPECT_EQ(logs_.records(), (std::vector<LogRecord>{
                                     {RESOLVER_LOGGER, "ERROR", INTEGER_LINE + "ELASTICSEARCH_PORT"}}));
    }
  }
}

TEST_F(EnvDefaultsTest, ConversionFailureNamesTheVariableAndNestsTheCause) {
  // The value is chosen so that its absence from the message and from the log record can be
  // checked.
  env_.set("ELASTICSEARCH_PORT", "secret-value");
  try {
    mm::get_required_int_env("ELASTICSEARCH_PORT");
    FAIL() << "no error";
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "Environment variable ELASTICSEARCH_PORT must be an integer");
    // The thrown ValueError carries the conversion failure as a nested exception, which is itself
    // a ValueError.
    EXPECT_THROW(std::rethrow_if_nested(e), zelk::ValueError);
  }
  // The shared accessors log conversion failures through their own logger, never the value.
  EXPECT_EQ(logs_.records(), (std::vector<LogRecord>{
                                 {SHARED_LOGGER, "ERROR", INTEGER_LINE + "ELASTICSEARCH_PORT"}}));
  logs_.clear();
  // parse_int_env_value takes the name and the raw text separately. Empty text fails too, and it
  // logs through the shared logger.
  EXPECT_EQ(outcome([] { mm::parse_int_env_value("ANY_NAME", ""); }),
            "ValueError: Environment variable ANY_NAME must be an integer");
  EXPECT_EQ(logs_.records().at(0).logger, SHARED_LOGGER);
}

TEST_F(EnvDefaultsTest, UnsetMeansAbsentOrEmpty) {
  // Whitespace-only text is returned unchanged. Only an absent or empty variable counts as unset.
  env_.set("OPENAI_BASE_URL", "  ");
  EXPECT_EQ(mm::get_optional_env("OPENAI_BASE_URL"), "  ");
  // Both ways of being unset must give the same result and the same single log record.
  for (bool absent : {true, false}) {
    if (absent)
      env_.unset("ELASTICSEARCH_HOST");
    else
      env_.set("ELASTICSEARCH_HOST", "");
    logs_.clear();
    EXPECT_EQ(mm::get_optional_env("ELASTICSEARCH_HOST"), std::nullopt);
    // The thrown message is shorter than the log line, which adds "for default memory config".
    EXPECT_EQ(outcome([] { mm::build_default_elasticsearch_config(); }),
              "ValueError: Missing required environment variable: ELASTICSEARCH_HOST");
    // The missing line always comes from the resolver's logger, also through the shared file.
    EXPECT_EQ(logs_.records(), (std::vector<LogRecord>{
                                   {RESOLVER_LOGGER, "ERROR", MISSING_LINE + "ELASTICSEARCH_HOST"}}));
  }
  // A required integer that is unset reports it missing, not unconvertible.
  env_.set("ELASTICSEARCH_HOST", "h").unset("ELASTICSEARCH_PORT");
  // The missing check runs before conversion, and the optional accessor gives nullopt instead of
  // throwing.
  EXPECT_EQ(outcome([] { mm::get_required_int_env("ELASTICSEARCH_PORT"); }),
            "ValueError: Missing required environment variable: ELASTICSEARCH_PORT");
  EXPECT_EQ(mm::get_optional_int_env("ELASTICSEARCH_PORT"), std::nullopt);
}

TEST_F(EnvDefaultsTest, EmbeddingSectionAndItsInvokerArguments) {
  // Without dims, the embedding section has only two keys and the invoker gets no hyperparameters.
  env_.unset("ELASTICSEARCH_EMBEDDING_MODEL_DIMS");
  ValueMap plain = builder::build_default_openai_embedding_config();
  EXPECT_EQ(plain.keys(), (std::vector<std::string>{"em_invoker", "model"}));
  auto invoker = plain.at("em_invoker").object_as<zelk_inference::OpenAIEMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->model_name(), "text-embedding-3-small");
  EXPECT_EQ(invoker->api_key(), "sk-test");
  EXPECT_EQ(invoker->base_url(), std::nullopt);
  EXPECT_EQ(invoker->default_hyperparameters(), std::nullopt);
  // The same variable that is optional for embedding is required by the elasticsearch builder.
  EXPECT_THROW(builder::build_default_elasticsearch_config(), zelk::ValueError);

  // 768 then appears twice: as the section's embedding_dims and as the invoker's "dimensions"
  // hyperparameter.
  env_.set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "768").set("OPENAI_BASE_URL", "http://llm:8000/v1");
  ValueMap sized = mm::build_default_openai_embedding_config();
  EXPECT_EQ(sized.keys(), (std::vector<std::string>{"em_invoker", "model", "embedding_dims"}));
  EXPECT_EQ(sized.at("embedding_dims"), Value(768));
  invoker = sized.at("em_invoker").object_as<zelk_inference::OpenAIEMInvoker>();
  EXPECT_EQ(invoker->base_url(), "http://llm:8000/v1");
  EXPECT_EQ(invoker->default_hyperparameters(), (ValueMap{{"dimensions", 768}}));

  // Optional here, yet a set value must convert; the API key is checked first.
  env_.set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "wide");
  // Dims is still "wide" in the next step. The missing-key error there shows that OPENAI_API_KEY
  // is checked before dims is converted.
  EXPECT_EQ(outcome([] { mm::build_default_openai_embedding_config(); }),
            "ValueError: Environment variable ELASTICSEARCH_EMBEDDING_MODEL_DIMS must be an integer");
  env_.unset("OPENAI_API_KEY");
  EXPECT_EQ(outcome([] { mm::build_default_openai_embedding_config(); }),
            "ValueError: Missing required environment variable: OPENAI_API_KEY");
}

TEST_F(EnvDefaultsTest, LanguageModelSectionAndItsModelName) {
  // Defaults are model "gpt-5-nano" and temperature 0.1. The model name is also passed into the
  // invoker's options.
  ValueMap config = builder::build_default_openai_llm_config();
  EXPECT_EQ(config.keys(), (std::vector<std::string>{"lm_invoker", "model", "temperature"}));
  EXPECT_EQ(config.at("model"), Value("gpt-5-nano"));
  EXPECT_EQ(config.at("temperature"), Value(0.1));
  auto invoker = config.at("lm_invoker").object_as<zelk_inference::OpenAILMInvoker>();
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->options().model_name, "gpt-5-nano");
  EXPECT_EQ(invoker->api_key(), "sk-test");
  // By default the invoker gets neither a base URL nor hyperparameters.
  EXPECT_FALSE(invoker->base_url() || invoker->default_hyperparameters());

  // The model variable is used whenever it exists, even empty; an empty base URL is unset.
  env_.set("OPENAI_MODEL_NAME", "").set("OPENAI_BASE_URL", "");
  // An empty model name is kept in both the section and the invoker, while the empty base URL
  // becomes nullopt.
  config = mm::build_default_openai_llm_config();
  EXPECT_EQ(config.at("model"), Value(""));
  invoker = config.at("lm_invoker").object_as<zelk_inference::OpenAILMInvoker>();
  EXPECT_EQ(invoker->model_name(), "");
  EXPECT_EQ(invoker->base_url(), std::nullopt);

  env_.unset("OPENAI_API_KEY");
  EXPECT_THROW(mm::build_default_openai_llm_config(), zelk::ValueError);
}

// Each call builds new maps and invokers. Neither the invoker pointers nor later edits are shared
// between results.
TEST_F(EnvDefaultsTest, EveryCallBuildsNewSectionsAndInvokers) {
  ValueMap first = builder::build_default_openai_llm_config();
  ValueMap second = builder::build_default_openai_llm_config();
  EXPECT_NE(first.at("lm_invoker").as_object(), second.at("lm_invoker").as_object());
  first.set("model", "changed");
  EXPECT_EQ(second.at("model"), Value("gpt-5-nano"));

  // Backend options are also rebuilt per call, so the edited "version" does not reach the next
  // result.
  ValueMap options = builder::build_default_backend_options();
  options.set("version", "changed");
  EXPECT_EQ(builder::build_default_backend_options().at("version"), Value("v1.1"));
}

}  // namespace
