#pragma once
// The factories through which every memory client is created.
//
//   auto client = build_from_env();                         // MEM0_API_KEY, MEMORY_PROVIDER…
//   auto local = build_from_env({.config = config_builder.build()});   // in-process engine
//   auto hosted = build_memory_client("mem0", {.api_key = "m0-key"});
//
// Both return a ready client without contacting anything (clients connect on their first
// operation), raise every failure at once, and read the environment anew at every call.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk_memory/backends/base.hpp>
#include <zelk_memory/clients/mem0/http/mem0_client.hpp>
#include <zelk_memory/clients/memory_client.hpp>
#include <zelk_memory/enums.hpp>

namespace zelk_memory::builder {

using backends::MemoryConfigInput;

// The client of a registered provider, looked up by its lower-cased text (not trimmed), built
// with `options` unchanged. ValueError "Unknown provider '<provider as given>'. Valid:
// [<MemoryProviderType.MEM0: 'mem0'>]" for any other provider.
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(
    std::string_view provider, clients::mem0::http::Mem0ClientOptions options);
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(
    enums::MemoryProviderType provider, clients::mem0::http::Mem0ClientOptions options);

// Arguments of build_from_env, in its parameter order; each defaults to none.
struct BuildFromEnvOptions {
  // API key of the Mem0 platform or server; none: MEM0_API_KEY.
  std::optional<std::string> api_key;
  // Custom extraction instruction, handed to the client unchanged.
  std::optional<std::string> instruction;
  // Address of a self-hosted Mem0 server; none: the hosted platform.
  std::optional<std::string> host;
  // A configuration object or a non-empty mapping selects the in-process engine.
  MemoryConfigInput config;
};

// With a configuration (a configuration object, or any value but none and an empty mapping):
// the backend resolver's client, built with `instruction` and the TIMEOUT_SEC time limit;
// api_key and host are not used. Otherwise a Mem0Client: provider MEMORY_PROVIDER (lower-cased;
// only "mem0" is accepted), time limit TIMEOUT_SEC, API key the argument or else MEM0_API_KEY
// (RuntimeError "Missing API key for mem0. Set MEM0_API_KEY (preferred)." when neither is set).
// TIMEOUT_SEC unset or empty means 30; a set value that is not a decimal integer is a
// ValueError on either road.
std::shared_ptr<clients::BaseMemoryClient> build_from_env(BuildFromEnvOptions options = {});

}  // namespace zelk_memory::builder
