#pragma once
// build_from_env on a configuration already read, for an entry point that reads the caller's
// configuration for its other components as well.
#include <memory>
#include <optional>
#include <string>

#include <zelk_memory/memory_client.hpp>
#include "config/resolved.hpp"

namespace zelk_memory::builder {

// BuildFromEnvOptions without the configuration.
struct ClientArguments {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
};

// What build_from_env builds for a caller whose configuration reads as `config`.
std::shared_ptr<clients::BaseMemoryClient> build_resolved_client(const config::ResolvedMemoryConfig& config,
                                                                 ClientArguments arguments);

}  // namespace zelk_memory::builder
