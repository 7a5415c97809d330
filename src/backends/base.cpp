#include "backends/base.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::backends {

bool BaseMemoryBackendAdapter::can_handle_config(const BackendConfig&) const {
  throw zelk::NotImplementedError("");
}

std::shared_ptr<clients::BaseMemoryClient> BaseMemoryBackendAdapter::build_configured_client(
    const BackendConfig&, ConfiguredClientOptions) const {
  throw zelk::NotImplementedError("");
}

}  // namespace zelk_memory::backends
