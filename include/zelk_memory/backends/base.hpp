#pragma once
// The contract of a backend adapter: an object that tells whether it can serve a memory
// configuration and builds the configured memory client for it. The resolver tries the
// registered adapters in order (backends/resolver.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <zelk/value.hpp>
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/clients/memory_client.hpp>

namespace zelk_memory::backends {

// A memory configuration as a host hands it in: a configuration object, or a plain value,
// normally a text-keyed mapping (a public configuration payload or an engine-native
// configuration). The default, a null value, is no configuration; so is a null pointer.
using MemoryConfigInput =
    std::variant<zelk::Value, std::shared_ptr<const builder::memory_manager::MemoryManagerConfig>>;

// The configuration object held by `config`, or nullptr.
const builder::memory_manager::MemoryManagerConfig* config_object(const MemoryConfigInput& config);
// The mapping held by `config`, or nullptr.
const zelk::ValueMap* config_mapping(const MemoryConfigInput& config);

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
  virtual bool can_handle_config(const MemoryConfigInput& config) const = 0;

  // One configured memory client of this backend. The contract's own body throws
  // zelk::NotImplementedError without a message.
  virtual std::shared_ptr<clients::BaseMemoryClient> build_configured_client(
      const MemoryConfigInput& config, ConfiguredClientOptions options = {}) const = 0;
};

}  // namespace zelk_memory::backends
