#include "memory_maintenance/runtime/registration.hpp"

#include <mutex>
#include <utility>

#include <zelk/errors.hpp>
#include <zelk/py/text.hpp>
#include <zelk_memory/config.hpp>
#include "config/payload.hpp"
#include "memory_maintenance/sqlite_history.hpp"
#include "memory_maintenance/store/factory.hpp"

namespace zelk_memory::memory_maintenance::runtime {

namespace {

using builder::memory_manager::MemoryManagerConfig;

// Calls `operation` with the configuration object, or with the plain value (none for a null
// configuration object).
template <class Operation>
auto with_config(const backends::MemoryConfigInput& config, Operation&& operation) {
  if (const auto* object = backends::config_object(config)) return operation(*object);
  if (const auto* value = std::get_if<zelk::Value>(&config)) return operation(*value);
  return operation(zelk::Value());
}

struct RunnerFactorySlot {
  std::mutex mutex;
  detail::MemoryMaintenanceRunnerFactory factory;
};

RunnerFactorySlot& runner_factory_slot() {
  static RunnerFactorySlot slot;
  return slot;
}

std::shared_ptr<MemoryMaintenanceRunner> build_runner(MemoryMaintenanceRunnerInputs inputs,
                                                      const MemoryMaintenanceSettings& settings,
                                                      MemoryMaintenanceScannerBuilder scanner_builder) {
  detail::MemoryMaintenanceRunnerFactory factory;
  {
    RunnerFactorySlot& slot = runner_factory_slot();
    std::lock_guard lock(slot.mutex);
    factory = slot.factory;
  }
  if (factory) return factory(std::move(inputs), settings, std::move(scanner_builder));
  return build_memory_maintenance_runner(std::move(inputs), settings, std::move(scanner_builder));
}

}  // namespace

std::vector<std::string> memory_maintenance_scheduler_key_list(const MemoryMaintenanceSchedulerKeys& keys) {
  if (const auto* key = std::get_if<std::string>(&keys)) return {*key};
  if (const auto* list = std::get_if<std::vector<std::string>>(&keys)) return *list;
  return {};
}

namespace detail {

MemoryMaintenanceRunnerFactory set_memory_maintenance_runner_factory(MemoryMaintenanceRunnerFactory factory) {
  RunnerFactorySlot& slot = runner_factory_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.factory, std::move(factory));
}

}  // namespace detail

MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(RegisterMemoryMaintenanceSchedulerOptions options) {
  auto support = _resolve_memory_maintenance_runtime_support(options.config);
  if (!support) return std::monostate{};
  // Read only now: invalid maintenance variables do not matter to a configuration without target.
  const MemoryMaintenanceSettings settings =
      options.settings ? std::move(*options.settings) : MemoryMaintenanceSettings::from_env();
  if (!settings.enabled()) return std::monostate{};
  auto shared_support = std::make_shared<const detail::MemoryMaintenanceRuntimeSupport>(std::move(*support));
  return _collapse_scheduler_keys(_register_memory_maintenance_schedulers(shared_support, settings, options.api_key,
                                                                          options.instruction, options.host));
}

bool release_memory_maintenance_scheduler(const MemoryMaintenanceSchedulerKeys& scheduler_key) {
  bool stopped = false;
  for (const std::string& key : memory_maintenance_scheduler_key_list(scheduler_key)) {
    // Every key is released, also after an earlier one stopped its scheduler.
    if (memory_maintenance::release_memory_maintenance_scheduler(key)) stopped = true;
  }
  return stopped;
}

std::optional<detail::MemoryMaintenanceRuntimeSupport> _resolve_memory_maintenance_runtime_support(
    const backends::MemoryConfigInput& config) {
  const bool none = with_config(config, [](const auto& input) {
    if constexpr (std::is_same_v<std::decay_t<decltype(input)>, zelk::Value>) return input.is_null();
    return false;
  });
  if (none) return std::nullopt;
  const std::optional<std::string> history_path =
      with_config(config, [](const auto& input) { return resolve_persistent_mem0_history_db_path(input); });
  const std::optional<std::string> vector_key = with_config(config, [](const auto& input) {
    return store::build_memory_maintenance_scheduler_key_from_manager_config(input);
  });
  const bool vector_supported = with_config(config, [](const auto& input) {
    return store::supports_memory_maintenance_store_scanner_from_manager_config(input);
  });
  std::optional<std::string> normalized_vector_key = _normalize_scheduler_key(vector_key);
  std::optional<std::string> sqlite_key;
  if (history_path && !history_path->empty()) sqlite_key = build_sqlite_history_scheduler_key(*history_path);
  const bool vector_maintenance_supported = vector_supported && normalized_vector_key.has_value();
  if (!vector_maintenance_supported && !sqlite_key) return std::nullopt;
  return detail::MemoryMaintenanceRuntimeSupport{.vector_scheduler_key = std::move(normalized_vector_key),
                                                 .vector_maintenance_supported = vector_maintenance_supported,
                                                 .sqlite_history_scheduler_key = std::move(sqlite_key),
                                                 .config_snapshot = _clone_memory_maintenance_runtime_config(config)};
}

std::optional<std::string> _normalize_scheduler_key(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = zelk::py::strip(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

backends::MemoryConfigInput _clone_memory_maintenance_runtime_config(const backends::MemoryConfigInput& config) {
  if (const auto* object = backends::config_object(config)) {
    return std::make_shared<const MemoryManagerConfig>(object->to_dict(), object->get_backend_key(),
                                                       object->get_backend_options());
  }
  if (const auto* mapping = backends::config_mapping(config)) return zelk::Value(config::clone_memory_config_payload(*mapping));
  return config;
}

std::vector<std::string> _register_memory_maintenance_schedulers(
    const std::shared_ptr<const detail::MemoryMaintenanceRuntimeSupport>& support,
    const MemoryMaintenanceSettings& settings, const std::optional<std::string>& api_key,
    const std::optional<std::string>& instruction, const std::optional<std::string>& host) {
  std::vector<std::string> keys;
  // A key is answered only when this call holds an owner of it: releasing a key whose scheduler
  // failed to start would give up the owner of another registration that started it since.
  if (support->vector_maintenance_supported && support->vector_scheduler_key) {
    const std::string& key = *support->vector_scheduler_key;
    // Every call builds a fresh scanner; the registration itself never calls it.
    MemoryMaintenanceScannerBuilder scanner_builder = [support] {
      return _require_memory_maintenance_store_scanner(support->config_snapshot);
    };
    const auto outcome = _register_memory_maintenance_scheduler(
        key, settings,
        {.api_key = api_key, .instruction = instruction, .host = host, .config = support->config_snapshot,
         .scheduler_key = key, .vector_scheduler_key = key},
        std::move(scanner_builder));
    if (holds_memory_maintenance_scheduler_owner(outcome)) keys.push_back(key);
  }
  if (support->sqlite_history_scheduler_key) {
    const std::string& key = *support->sqlite_history_scheduler_key;
    const auto outcome = _register_memory_maintenance_scheduler(
        key, settings,
        {.api_key = api_key, .instruction = instruction, .host = host, .config = support->config_snapshot,
         .scheduler_key = key, .sqlite_history_enabled = true},
        nullptr);
    if (holds_memory_maintenance_scheduler_owner(outcome)) keys.push_back(key);
  }
  return keys;
}

MemoryMaintenanceSchedulerOwnership _register_memory_maintenance_scheduler(
    const std::string& scheduler_key, const MemoryMaintenanceSettings& settings,
    MemoryMaintenanceRunnerInputs inputs, MemoryMaintenanceScannerBuilder scanner_builder) {
  auto runner = build_runner(std::move(inputs), settings, std::move(scanner_builder));
  return ensure_memory_maintenance_scheduler_ownership(scheduler_key, settings, std::move(runner));
}

std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> _require_memory_maintenance_store_scanner(
    const backends::MemoryConfigInput& config) {
  auto scanner = with_config(config, [](const auto& input) {
    return store::build_memory_maintenance_store_scanner_from_manager_config(input);
  });
  if (!scanner) throw zelk::ValueError("Memory maintenance requires a supported vector-store configuration.");
  return scanner;
}

MemoryMaintenanceSchedulerKeys _collapse_scheduler_keys(std::vector<std::string> scheduler_keys) {
  if (scheduler_keys.empty()) return std::monostate{};
  if (scheduler_keys.size() == 1) return std::move(scheduler_keys.front());
  return scheduler_keys;
}

}  // namespace zelk_memory::memory_maintenance::runtime
