#include <zelk_memory/memory_client.hpp>

#include <array>
#include <limits>
#include <utility>

#include <zelk/py/number.hpp>
#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include "backends/resolver.hpp"
#include "builder/default_resolver.hpp"
#include "builder/resolved_client.hpp"

namespace zelk_memory::builder {

namespace {

using clients::mem0::http::Mem0Client;
using clients::mem0::http::Mem0ClientOptions;

constexpr std::string_view MEMORY_PROVIDER_ENV = "MEMORY_PROVIDER";
constexpr std::string_view TIMEOUT_SEC_ENV = "TIMEOUT_SEC";
constexpr std::string_view MEM0_API_KEY_ENV = "MEM0_API_KEY";
constexpr int DEFAULT_TIMEOUT_SEC = 30;

struct ProviderEntry {
  enums::MemoryProviderType key;
  std::shared_ptr<clients::BaseMemoryClient> (*build)(Mem0ClientOptions);
};

const std::array<ProviderEntry, 1> PROVIDER_REGISTRY{{
    {enums::MemoryProviderType::MEM0,
     [](Mem0ClientOptions options) -> std::shared_ptr<clients::BaseMemoryClient> {
       return std::make_shared<Mem0Client>(std::move(options));
     }},
}};

// "[<MemoryProviderType.MEM0: 'mem0'>]": the registry keys in their debug form.
std::string registry_key_list() {
  std::string list = "[";
  for (std::size_t i = 0; i < PROVIDER_REGISTRY.size(); ++i) {
    const auto key = PROVIDER_REGISTRY[i].key;
    if (i > 0) list += ", ";
    list += "<MemoryProviderType." + std::string(enums::name(key)) + ": '" +
            std::string(enums::to_string(key)) + "'>";
  }
  return list + "]";
}

[[noreturn]] void raise_unknown_provider(std::string_view provider) {
  throw zelk::ValueError("Unknown provider '" + std::string(provider) +
                         "'. Valid: " + registry_key_list());
}

int timeout_from_env() {
  const std::optional<std::string> raw = get_optional_env(TIMEOUT_SEC_ENV);
  if (!raw) return DEFAULT_TIMEOUT_SEC;
  const std::int64_t timeout = zelk::py::parse_int(*raw);
  if (timeout < std::numeric_limits<int>::min() || timeout > std::numeric_limits<int>::max())
    throw zelk::ValueError("TIMEOUT_SEC is out of range: " + std::to_string(timeout));
  return static_cast<int>(timeout);
}

}  // namespace

std::shared_ptr<clients::BaseMemoryClient> build_memory_client(std::string_view provider,
                                                               Mem0ClientOptions options) {
  const std::string key = zelk::py::lower(provider);
  for (const auto& entry : PROVIDER_REGISTRY)
    if (enums::to_string(entry.key) == key) return entry.build(std::move(options));
  raise_unknown_provider(provider);
}

std::shared_ptr<clients::BaseMemoryClient> build_memory_client(enums::MemoryProviderType provider,
                                                               Mem0ClientOptions options) {
  return build_memory_client(enums::to_string(provider), std::move(options));
}

std::shared_ptr<clients::BaseMemoryClient> build_from_env(BuildFromEnvOptions options) {
  return build_resolved_client(config::resolve_memory_config(options.config),
                               {.api_key = std::move(options.api_key),
                                .instruction = std::move(options.instruction),
                                .host = std::move(options.host)});
}

std::shared_ptr<clients::BaseMemoryClient> build_resolved_client(const config::ResolvedMemoryConfig& config,
                                                                 ClientArguments options) {
  // Nothing, a null configuration object and an empty mapping leave the choice to the environment.
  if (config.backend) {
    const int timeout_sec = timeout_from_env();
    return backends::build_configured_memory_client(
        *config.backend, {.instruction = std::move(options.instruction), .timeout_sec = timeout_sec});
  }

  const std::string provider =
      zelk::py::lower(get_optional_env(MEMORY_PROVIDER_ENV)
                          .value_or(std::string(enums::to_string(enums::MemoryProviderType::MEM0))));
  // The time limit is read first, so a bad TIMEOUT_SEC is reported whatever the provider.
  const int timeout_sec = timeout_from_env();
  if (provider != enums::to_string(enums::MemoryProviderType::MEM0)) raise_unknown_provider(provider);

  std::optional<std::string> api_key = std::move(options.api_key);
  if (!api_key) api_key = get_optional_env(MEM0_API_KEY_ENV);
  if (!api_key) throw zelk::RuntimeError("Missing API key for mem0. Set MEM0_API_KEY (preferred).");

  return build_memory_client(enums::MemoryProviderType::MEM0,
                             {.api_key = std::move(*api_key),
                              .instruction = std::move(options.instruction),
                              .timeout_sec = timeout_sec,
                              .host = std::move(options.host)});
}

}  // namespace zelk_memory::builder
