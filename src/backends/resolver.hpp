#pragma once
// The registry of backend adapters and the resolver that lets the first adapter accepting a
// configuration build its memory client. The library registers one adapter, the in-process
// Mem0 engine's.
#include <memory>
#include <vector>

#include "backends/base.hpp"

namespace zelk_memory::backends {

// The first registered adapter that accepts `config`, as the registry holds it; later ones
// are not asked. ValueError "No configured memory backend adapter can handle the provided
// config" when none does. Adapter errors pass unchanged.
std::shared_ptr<const BaseMemoryBackendAdapter> resolve_config_backend_adapter(
    const BackendConfig& config);

// The client built by the adapter resolved for `config`, with the instruction and time limit
// as given.
std::shared_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    const BackendConfig& config, ConfiguredClientOptions options = {});

namespace detail {

using AdapterList = std::vector<std::shared_ptr<const BaseMemoryBackendAdapter>>;

// The adapters in the order they are tried: those of live ScopedConfigBackendAdapters (the
// newest scope first), then the library's own, created once and shared by every call.
AdapterList config_backend_adapters();

// Test seam: while alive, `adapters` are tried before the library's own, so code that builds
// its client through build_from_env can be handed a client of the test's making. Create and
// destroy scopes on one thread, in stack order.
class ScopedConfigBackendAdapters {
 public:
  explicit ScopedConfigBackendAdapters(AdapterList adapters);
  ScopedConfigBackendAdapters(const ScopedConfigBackendAdapters&) = delete;
  ScopedConfigBackendAdapters& operator=(const ScopedConfigBackendAdapters&) = delete;
  ~ScopedConfigBackendAdapters();

 private:
  AdapterList previous_;
};

}  // namespace detail

}  // namespace zelk_memory::backends
