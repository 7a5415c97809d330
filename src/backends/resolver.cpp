#include "backends/resolver.hpp"

#include <mutex>
#include <utility>

#include <zelk/errors.hpp>
#include "backends/mem0/adapter.hpp"

namespace zelk_memory::backends {

namespace {

const detail::AdapterList& registered_adapters() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& adapters = *new detail::AdapterList{std::make_shared<const mem0::Mem0BackendAdapter>()};
  return adapters;
}

std::mutex& scoped_adapters_mutex() {
  static std::mutex mutex;
  return mutex;
}

detail::AdapterList& scoped_adapters() {
  static auto& adapters = *new detail::AdapterList;
  return adapters;
}

}  // namespace

namespace detail {

AdapterList config_backend_adapters() {
  AdapterList adapters;
  {
    std::lock_guard lock(scoped_adapters_mutex());
    adapters = scoped_adapters();
  }
  const AdapterList& own = registered_adapters();
  adapters.insert(adapters.end(), own.begin(), own.end());
  return adapters;
}

ScopedConfigBackendAdapters::ScopedConfigBackendAdapters(AdapterList adapters) {
  std::lock_guard lock(scoped_adapters_mutex());
  previous_ = scoped_adapters();
  adapters.insert(adapters.end(), previous_.begin(), previous_.end());
  scoped_adapters() = std::move(adapters);
}

ScopedConfigBackendAdapters::~ScopedConfigBackendAdapters() {
  std::lock_guard lock(scoped_adapters_mutex());
  scoped_adapters() = std::move(previous_);
}

}  // namespace detail

std::shared_ptr<const BaseMemoryBackendAdapter> resolve_config_backend_adapter(
    const BackendConfig& config) {
  for (const auto& adapter : detail::config_backend_adapters())
    if (adapter->can_handle_config(config)) return adapter;
  throw zelk::ValueError("No configured memory backend adapter can handle the provided config");
}

std::shared_ptr<clients::BaseMemoryClient> build_configured_memory_client(
    const BackendConfig& config, ConfiguredClientOptions options) {
  return resolve_config_backend_adapter(config)->build_configured_client(config, std::move(options));
}

}  // namespace zelk_memory::backends
