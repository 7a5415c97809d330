#pragma once
// The contract of a backend adapter: an object that tells whether it can serve a memory
// configuration and builds the configured memory client for it. The resolver tries the
// registered adapters in order (backends/resolver.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_client.hpp>
#include "config/resolved.hpp"

namespace zelk_memory::backends {

using config::BackendConfig;

// Named-only arguments of a client build.
struct ConfiguredClientOptions {
  // Replaces the client's default extraction instruction; none keeps the default.
  std::optional<std::string> instruction;
  // Request time limit in seconds.
  int timeout_sec = 30;
};

class BaseMemoryBackendAdapter {
 public:
  virtual ~BaseMemoryBackendAdapter() = default;

  // The stable identifier of the backend implementation.
  virtual std::string_view backend_key() const = 0;

  // Whether this adapter can build a client for `config`. The contract's own body throws
  // zelk::NotImplementedError without a message.
  virtual bool can_handle_config(const BackendConfig& config) const = 0;

  // One configured memory client of this backend. The contract's own body throws
  // zelk::NotImplementedError without a message.
  virtual std::shared_ptr<clients::BaseMemoryClient> build_configured_client(
      const BackendConfig& config, ConfiguredClientOptions options = {}) const = 0;
};

}  // namespace zelk_memory::backends
