/*
 * Tests how build_memory_client and build_from_env pick and set up a memory client. With no
 * configuration (a default input, an empty mapping or a null configuration object), build_from_env
 * takes the environment road. On that road it returns a Mem0Client wrapping an HTTP client, whose
 * settings come from the arguments or from MEMORY_PROVIDER, MEM0_API_KEY and TIMEOUT_SEC. A
 * configuration object or a non-empty mapping instead gives the in-process Mem0SDKClient. Each
 * test first unsets the three variables through an EnvGuard, so the shell's environment cannot
 * change the outcome. Errors are compared as "Kind: message" strings from error_of.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "builder.hpp"
#include "clients/mem0/http/mem0_client.hpp"
#include "clients/mem0/sdk/mem0_sdk_client.hpp"
#include <zelk_testing/env_guard.hpp>

namespace {

namespace builder = zelk_memory::builder;
using construction_test::error_of;
using construction_test::public_payload;
using construction_test::section;
using zelk::Value;
using zelk::ValueMap;
using zelk::testing::EnvGuard;
using zelk_memory::builder::memory_manager::MemoryManagerConfig;
using zelk_memory::clients::mem0::http::Mem0Client;
using zelk_memory::clients::mem0::http::Mem0HttpClient;
using zelk_memory::clients::mem0::sdk::Mem0SDKClient;

// The tail of every unknown-provider error: the list of registered providers, holding only mem0.
const std::string VALID_PROVIDERS = "[<MemoryProviderType.MEM0: 'mem0'>]";

// The environment of client construction, all unset.
void clear_construction_env(EnvGuard& env) {
  // Called at the start of each test so that a key, provider or timeout already set where the
  // tests run cannot change which road is taken or which values the client gets.
  env.unset("MEMORY_PROVIDER").unset("TIMEOUT_SEC").unset("MEM0_API_KEY");
}

// The client that does the work: a Mem0Client's own, any other client itself.
std::shared_ptr<zelk_memory::clients::BaseMemoryClient> working_client(
    std::shared_ptr<zelk_memory::clients::BaseMemoryClient> client) {
  // dynamic_pointer_cast gives null for anything that is not a Mem0Client, so an SDK client comes
  // back unchanged; this lets TimeoutRule read timeout_sec on both roads.
  if (auto mem0_client = std::dynamic_pointer_cast<Mem0Client>(client))
    return zelk_memory::clients::mem0::http::detail::Mem0ClientAccess::impl(*mem0_client);
  return client;
}

// The client that does a Mem0Client's work, where its settings are kept.
std::shared_ptr<Mem0HttpClient> as_mem0_client(std::shared_ptr<zelk_memory::clients::BaseMemoryClient> client) {
  auto mem0_client = std::dynamic_pointer_cast<Mem0Client>(client);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // the null returned below then stops the caller at its own ASSERT_NE.
  EXPECT_NE(mem0_client, nullptr);
  if (!mem0_client) return nullptr;
  // Also null when the wrapped client is not a Mem0HttpClient, which the callers' ASSERT_NE
  // catches.
  return std::dynamic_pointer_cast<Mem0HttpClient>(
      zelk_memory::clients::mem0::http::detail::Mem0ClientAccess::impl(*mem0_client));
}

// ---- build_memory_client ----

TEST(BuildMemoryClientTest, RegisteredProviderInAnyCaseBuildsMem0Client) {
  // The provider name is matched without regard to case: all three spellings build the same HTTP
  // client with every option passed through.
  for (const char* provider : {"mem0", "MEM0", "Mem0"}) {
    SCOPED_TRACE(provider);
    auto client = as_mem0_client(builder::build_memory_client(
        provider, {.api_key = "k", .instruction = "Be brief", .timeout_sec = 7, .host = "http://h"}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_key, "k");
    EXPECT_EQ(client->instruction, "Be brief");
    EXPECT_EQ(client->timeout_sec, 7);
    EXPECT_EQ(client->host, "http://h");
  }
  // Given as the enum member rather than text; options left out give no host and a 30-second
  // timeout.
  auto by_member = as_mem0_client(builder::build_memory_client(
      zelk_memory::enums::MemoryProviderType::MEM0, {.api_key = "k"}));
  ASSERT_NE(by_member, nullptr);
  EXPECT_EQ(by_member->host, std::nullopt);
  EXPECT_EQ(by_member->timeout_sec, 30);
}

TEST(BuildMemoryClientTest, UnknownProviderIsQuotedAsGiven) {
  // No trimming is done and the empty text is not accepted; the error quotes the text exactly, so
  // " mem0" keeps its leading space in the message.
  for (const std::string provider : {"Mem1", " mem0", "mem0 ", ""}) {
    EXPECT_EQ(error_of([&] { builder::build_memory_client(provider, {.api_key = "k"}); }),
              "ValueError: Unknown provider '" + provider + "'. Valid: " + VALID_PROVIDERS);
  }
}

// ---- build_from_env, environment road ----

TEST(BuildFromEnvTest, WithoutConfigurationBuildsHostedPlatformClientFromEnvironment) {
  EnvGuard env;
  clear_construction_env(env);
  env.set("MEM0_API_KEY", "env-key");
  // Three ways of giving no configuration; each one takes the environment road and reads the key
  // from MEM0_API_KEY.
  for (const builder::MemoryConfigInput& config :
       {builder::MemoryConfigInput(), builder::MemoryConfigInput(Value(ValueMap{})),
        builder::MemoryConfigInput(std::shared_ptr<const MemoryManagerConfig>())}) {
    auto client = as_mem0_client(builder::build_from_env({.config = config}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_key, "env-key");
    EXPECT_EQ(client->host, std::nullopt);
    EXPECT_EQ(client->timeout_sec, 30);
    // A null client() shows that building opened no connection.
    EXPECT_EQ(client->client(), nullptr);  // nothing contacted yet
  }
}

// A given key is used as it is, even empty, without reading MEM0_API_KEY.
TEST(BuildFromEnvTest, ArgumentsReachTheClientUnchanged) {
  EnvGuard env;
  clear_construction_env(env);
  env.set("MEM0_API_KEY", "env-key");
  // Only a missing key sends the builder to MEM0_API_KEY; an explicit empty key is stored as it
  // is, and env-key is never used.
  for (const std::string key : {"arg-key", ""}) {
    auto client = as_mem0_client(builder::build_from_env(
        {.api_key = key, .instruction = "Only food", .host = "http://mem0.local:8888"}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_key, key);
    EXPECT_EQ(client->instruction, "Only food");
    EXPECT_EQ(client->host, "http://mem0.local:8888");
  }
}

// An unset or empty MEMORY_PROVIDER means mem0. Unlike build_memory_client, the error quotes the
// value lowercased ("Zep" appears as 'zep'), yet surrounding spaces are still refused, not
// trimmed.
TEST(BuildFromEnvTest, ProviderComesFromMemoryProvider) {
  const struct {
    std::optional<std::string> provider;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "ok"},
      {"", "ok"},
      {"MEM0", "ok"},
      {" mem0", "ValueError: Unknown provider ' mem0'. Valid: " + VALID_PROVIDERS},
      {"Zep", "ValueError: Unknown provider 'zep'. Valid: " + VALID_PROVIDERS},
  };
  // The guard is made inside the loop, one per case, so each case starts from its own cleared
  // environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("<unset>"));
    EnvGuard env;
    clear_construction_env(env);
    env.set("MEM0_API_KEY", "k");
    if (c.provider) env.set("MEMORY_PROVIDER", *c.provider);
    // No arguments at all: everything comes from the environment set just above.
    EXPECT_EQ(error_of([] { builder::build_from_env(); }), c.outcome);
  }
}

TEST(BuildFromEnvTest, MissingApiKeyIsARuntimeError) {
  // An unset key and an empty one are both missing; giving a host does not remove the need for a
  // key.
  for (const std::optional<std::string>& env_key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard env;
    clear_construction_env(env);
    if (env_key) env.set("MEM0_API_KEY", *env_key);
    EXPECT_EQ(error_of([] { builder::build_from_env({.host = "http://mem0.local"}); }),
              "RuntimeError: Missing API key for mem0. Set MEM0_API_KEY (preferred).");
  }
}

// TIMEOUT_SEC is read on both roads; no range is enforced.
TEST(BuildFromEnvTest, TimeoutRule) {
  // The outcome column holds either the timeout as text or the error string, so one comparison
  // covers both.
  const struct {
    std::optional<std::string> raw;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "30"},
      {"", "30"},
      {" 45 ", "45"},
      {"+7", "7"},
      {"0", "0"},
      {"-5", "-5"},
      {"30.5", "ValueError: invalid literal for int() with base 10: '30.5'"},
      {"thirty", "ValueError: invalid literal for int() with base 10: 'thirty'"},
  };
  // One input per road: an empty Value leads to the HTTP client, a mapping with an llm section to
  // the SDK client; TIMEOUT_SEC must read the same on both.
  const builder::MemoryConfigInput roads[] = {Value(), Value(ValueMap{{"llm", section("openai")}})};
  for (const auto& c : cases) {
    for (const auto& config : roads) {
      SCOPED_TRACE(c.raw.value_or("<unset>"));
      EnvGuard env;
      clear_construction_env(env);
      env.set("MEM0_API_KEY", "k");
      if (c.raw) env.set("TIMEOUT_SEC", *c.raw);
      std::string timeout;
      const std::string error = error_of([&] {
        // Cast to the shared base class because the two roads give different concrete types;
        // working_client first unwraps the Mem0Client.
        auto client = std::dynamic_pointer_cast<zelk_memory::clients::mem0::core::Mem0BaseClient>(
            working_client(builder::build_from_env({.config = config})));
        ASSERT_NE(client, nullptr);
        timeout = std::to_string(client->timeout_sec);
      });
      // On success the timeout text is compared, otherwise the error text, against the same
      // column.
      EXPECT_EQ(error == "ok" ? timeout : error, c.outcome);
    }
  }
}

// An unreadable TIMEOUT_SEC is reported before the provider, the API key or the
// configuration is looked at.
TEST(BuildFromEnvTest, BadTimeoutIsReportedFirst) {
  const std::string bad_timeout = "ValueError: invalid literal for int() with base 10: '1.5'";
  EnvGuard env;
  clear_construction_env(env);
  env.set("TIMEOUT_SEC", "1.5");
  // No MEM0_API_KEY is set, yet the timeout error comes out rather than the missing-key error.
  EXPECT_EQ(error_of([] { builder::build_from_env(); }), bad_timeout);  // no API key
  env.set("MEMORY_PROVIDER", "zep");
  // The unknown provider "zep" is also passed over in favour of the timeout error.
  EXPECT_EQ(error_of([] { builder::build_from_env({.api_key = "k"}); }), bad_timeout);
  // Even a configuration that would take the SDK road gives the timeout error first.
  EXPECT_EQ(error_of([] { builder::build_from_env({.config = Value(ValueMap{{"unknown", 1}})}); }),
            bad_timeout);
}

TEST(BuildFromEnvTest, EnvironmentIsReadAtEveryCall) {
  EnvGuard env;
  clear_construction_env(env);
  env.set("MEM0_API_KEY", "first").set("TIMEOUT_SEC", "5");
  // Both calls read the environment afresh, so the second client sees the changed key and timeout
  // rather than the first call's values.
  auto first = as_mem0_client(builder::build_from_env());
  env.set("MEM0_API_KEY", "second").set("TIMEOUT_SEC", "6");
  auto second = as_mem0_client(builder::build_from_env());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->api_key, "first");
  EXPECT_EQ(first->timeout_sec, 5);
  EXPECT_EQ(second->api_key, "second");
  EXPECT_EQ(second->timeout_sec, 6);
  env.set("MEMORY_PROVIDER", "zep");
  // Only that some error occurs is checked; the provider is also read anew on each call.
  EXPECT_NE(error_of([] { builder::build_from_env(); }), "ok");
}

// ---- build_from_env, configuration road ----

// A configuration object or a non-empty mapping builds the in-process client even without an
// API key or an accepted MEMORY_PROVIDER; api_key and host are not used.
TEST(BuildFromEnvTest, ConfigurationSelectsTheInProcessClient) {
  // An unaccepted provider and no API key, to show that this road consults neither.
  EnvGuard env;
  clear_construction_env(env);
  env.set("MEMORY_PROVIDER", "zep");
  // A shared configuration object, the same payload as a plain mapping, and a mapping with only an
  // llm section all choose the SDK client.
  const builder::MemoryConfigInput configs[] = {
      std::make_shared<const MemoryManagerConfig>(public_payload()),
      Value(public_payload()),
      Value(ValueMap{{"llm", section("openai")}}),
  };
  for (const auto& config : configs) {
    auto client = std::dynamic_pointer_cast<Mem0SDKClient>(builder::build_from_env(
        {.api_key = "k", .instruction = "Only food", .host = "http://h", .config = config}));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->instruction, "Only food");
    EXPECT_EQ(client->timeout_sec, 30);
  }
}

TEST(BuildFromEnvTest, ConfigurationNoBackendAcceptsIsRefused) {
  EnvGuard env;
  clear_construction_env(env);
  env.set("MEM0_API_KEY", "k");
  const std::string no_adapter =
      "ValueError: No configured memory backend adapter can handle the provided config";
  // A mapping whose sections are numbers and a bare string are both refused with the adapter
  // error, even though a key is set.
  for (const Value& config : {Value(ValueMap{{"memory_store", 1}, {"embedding", 1}}), Value("mem0")}) {
    EXPECT_EQ(error_of([&] { builder::build_from_env({.config = config}); }), no_adapter);
  }
  EXPECT_EQ(error_of([] {
              // A configuration object built with the extra argument "zep" is refused in the same
              // words.
              builder::build_from_env(
                  {.config = std::make_shared<const MemoryManagerConfig>(public_payload(), "zep")});
            }),
            no_adapter);
}

}  // namespace
