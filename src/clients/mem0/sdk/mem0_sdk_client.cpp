#include <zelk_memory/clients/mem0/sdk/mem0_sdk_client.hpp>

#include <utility>

#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace {

constexpr std::string_view CUSTOM_INSTRUCTIONS_KEY = "custom_instructions";

const zelk::ValueMap& checked_config(const Mem0SDKClientOptions& options) {
  if (!options.config || options.config->empty())
    throw zelk::ValueError("config dict must be provided");
  if (options.min_payloads_for_parallel_parse < 1)
    throw zelk::ValueError("min_payloads_for_parallel_parse must be >= 1");
  return *options.config;
}

// Engines from 2.0.0 take the extraction instruction from the configuration. A key that
// survived cleaning was configured on purpose, so it is never overwritten.
zelk::ValueMap with_custom_instruction(zelk::ValueMap cleaned, bool has_custom_instruction,
                                       const std::string& instruction) {
  if (!has_custom_instruction || !is_mem0ai_v2_or_newer() ||
      cleaned.contains(CUSTOM_INSTRUCTIONS_KEY))
    return cleaned;
  cleaned.set(std::string(CUSTOM_INSTRUCTIONS_KEY), instruction);
  return cleaned;
}

}  // namespace

struct Mem0SDKClient::CleanedConfig {
  zelk::ValueMap config;
  Mem0SDKCompatOptions options;
};

Mem0SDKClient::Mem0SDKClient(Mem0SDKClientOptions options)
    : Mem0SDKClient(options, [&] {
        auto [cleaned, compat] = resolve_sdk_compat_config(checked_config(options));
        return CleanedConfig{std::move(cleaned), compat};
      }()) {}

Mem0SDKClient::Mem0SDKClient(const Mem0SDKClientOptions& options, CleanedConfig cleaned)
    : core::Mem0BaseClient("Mem0SDKClient", {.instruction = options.instruction,
                                             .timeout_sec = options.timeout_sec}),
      raw_config(*options.config),
      // `instruction` is the base client's effective one: an empty text became the default.
      config(with_custom_instruction(std::move(cleaned.config), options.instruction.has_value(),
                                     instruction)),
      sdk_compat_options(cleaned.options),
      min_payloads_for_parallel_parse(options.min_payloads_for_parallel_parse),
      _has_custom_instruction(options.instruction.has_value()) {}

aio::Task<void> Mem0SDKClient::_init_client() {
  throw zelk::NotImplementedError(
      "Mem0SDKClient cannot build the in-process Mem0 engine in this release");
  co_return;
}

}  // namespace zelk_memory::clients::mem0::sdk
