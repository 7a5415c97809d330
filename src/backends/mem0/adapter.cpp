#include "backends/mem0/adapter.hpp"

#include <algorithm>

#include <zelk/errors.hpp>
#include "backends/mem0/config_compiler.hpp"
#include "config/payload.hpp"
#include "clients/mem0/sdk/mem0_sdk_client.hpp"
#include <zelk_memory/config.hpp>

namespace zelk_memory::backends::mem0 {

namespace {

using Form = BackendConfig::Form;

bool has_public_sections(const zelk::ValueMap& config) {
  return std::all_of(PUBLIC_MEMORY_CONFIG_SECTIONS.begin(), PUBLIC_MEMORY_CONFIG_SECTIONS.end(),
                     [&](std::string_view section) { return config.contains(section); });
}

}  // namespace

std::string_view Mem0BackendAdapter::backend_key() const {
  return enums::to_string(enums::MemoryProviderType::MEM0);
}

bool Mem0BackendAdapter::can_handle_config(const BackendConfig& config) const {
  switch (config.form) {
    case Form::object:
      return config.backend_key == backend_key();
    case Form::mapping:
      return looks_like_mem0_native_config(config.payload) || has_public_sections(config.payload);
    case Form::other:
      break;
  }
  return false;
}

std::shared_ptr<clients::BaseMemoryClient> Mem0BackendAdapter::build_configured_client(
    const BackendConfig& config, ConfiguredClientOptions options) const {
  return std::make_shared<clients::mem0::sdk::Mem0SDKClient>(
      clients::mem0::sdk::Mem0SDKClientOptions{.config = _compile_config(config),
                                               .instruction = std::move(options.instruction),
                                               .timeout_sec = options.timeout_sec});
}

zelk::ValueMap Mem0BackendAdapter::_compile_config(const BackendConfig& config) const {
  if (config.form == Form::object)
    return compile_public_payload_to_mem0_config(config.payload, config.backend_options);
  if (config.form == Form::mapping) {
    if (has_public_sections(config.payload)) return compile_public_payload_to_mem0_config(config.payload);
    if (looks_like_mem0_native_config(config.payload))
      return config::clone_memory_config_payload(config.payload);
  }
  throw zelk::ValueError("Unsupported configured memory payload for Mem0 backend");
}

}  // namespace zelk_memory::backends::mem0
