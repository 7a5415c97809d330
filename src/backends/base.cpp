#include "backends/base.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::backends {

const builder::memory_manager::MemoryManagerConfig* config_object(const MemoryConfigInput& config) {
  const auto* object = std::get_if<1>(&config);
  return object != nullptr ? object->get() : nullptr;
}

const zelk::ValueMap* config_mapping(const MemoryConfigInput& config) {
  const auto* value = std::get_if<zelk::Value>(&config);
  return value != nullptr && value->is_map() ? &value->as_map() : nullptr;
}

bool BaseMemoryBackendAdapter::can_handle_config(const MemoryConfigInput&) const {
  throw zelk::NotImplementedError("");
}

std::shared_ptr<clients::BaseMemoryClient> BaseMemoryBackendAdapter::build_configured_client(
    const MemoryConfigInput&, ConfiguredClientOptions) const {
  throw zelk::NotImplementedError("");
}

}  // namespace zelk_memory::backends
