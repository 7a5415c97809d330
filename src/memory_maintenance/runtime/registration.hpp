#pragma once
// Scheduled maintenance of a memory configuration: its targets (the vector store when it is an
// Elasticsearch store; the engine's SQLite history file when it is persistent), one scheduler per
// target key in the process-wide registry, and giving those owners up again.
//
//   auto keys = register_memory_maintenance_scheduler(
//       {.config = read_memory_maintenance_config(config)});  // settings from the env
//   ...
//   release_memory_maintenance_scheduler(keys);  // true when a scheduler stopped
//
// The caller's configuration is read once, by read_memory_maintenance_config (the only reader of
// it here). A registration builds no memory client, scanner or knowledge component and opens no
// connection: each target's runner builds what it needs in its weekly slot, from what was read
// and a copy of the configuration taken then (runtime objects such as invokers stay shared with
// the caller). It answers only the keys it holds an owner of, so that releasing the answer can
// never give up an owner that another registration of the same key holds: a key whose scheduler
// could not start is left out. Several registrations of one key share its scheduler, which keeps the first one's
// runner and settings and stops when the last owner is released.
//
// Functions whose names start with "_" are internal; they are public so that tests can check each
// step. Nothing here is thread-affine: register and release on any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/resolved.hpp"
#include "memory_maintenance/runtime/config.hpp"
#include "memory_maintenance/runtime/runner.hpp"
#include "memory_maintenance/scheduler.hpp"
#include <zelk_memory/memory_maintenance.hpp>
#include "memory_maintenance/store/scanner.hpp"

namespace zelk_memory::memory_maintenance::runtime {

// What a registration answers and a release takes: no key; one key (a registration with one
// target); or the keys of both targets, the vector store's first.
using MemoryMaintenanceSchedulerKeys = std::variant<std::monostate, std::string, std::vector<std::string>>;

// The keys in order (none, one, or all of the list).
std::vector<std::string> memory_maintenance_scheduler_key_list(const MemoryMaintenanceSchedulerKeys& keys);

// Named-only arguments of a registration: the memory client's arguments, which each run rebuilds
// its client from, what was read of the configuration, and the maintenance settings (none: read
// from the process environment, and only once a target was found).
struct RegisterMemoryMaintenanceSchedulerOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> instruction;
  std::optional<std::string> host;
  // read_memory_maintenance_config of the caller's configuration; none has no target.
  std::optional<MemoryMaintenanceConfig> config;
  std::optional<MemoryMaintenanceSettings> settings;
};

// Registers one scheduler owner per target; answers the keys it holds an owner of. Nothing when
// there is no target or the settings enable neither retention nor dedupe. Errors of the settings
// read from the environment (zelk::ValidationError) and of the registry reach the caller; a key
// registered before a later step raised stays registered.
MemoryMaintenanceSchedulerKeys register_memory_maintenance_scheduler(RegisterMemoryMaintenanceSchedulerOptions options);

// Gives up one owner of every key, in order, also after an earlier key stopped its scheduler.
// True when at least one scheduler stopped because its last owner left; false for no key, an
// empty list, a blank key, a key the registry does not hold and a key with other owners left.
bool release_memory_maintenance_scheduler(const MemoryMaintenanceSchedulerKeys& scheduler_key);

// What maintenance takes of a caller's configuration as read at its entry point (a configuration
// object or a mapping, public or engine-native shape), or none when it has no target (or is none): the vector store (its
// section "memory_store", else "vector_store"), the persistent SQLite history file (the backend
// option, or a mapping's root key, "history_db_path") and, once a target was found, the copy
// (below) that each run's memory client and knowledge components are built from. The only reader
// of a caller's configuration in scheduled maintenance.
std::optional<MemoryMaintenanceConfig> read_memory_maintenance_config(const config::ResolvedMemoryConfig& config);

// A reading of the same kind that nothing of the caller's reaches: a configuration object's
// sections and backend options are copied, as is a mapping. Invokers and LM components held in
// the configuration stay the same objects.
config::ResolvedMemoryConfig _clone_memory_maintenance_runtime_config(const config::ResolvedMemoryConfig& config);

namespace detail {

// How a registration makes a target's runner; build_memory_maintenance_runner unless a test
// replaced it.
using MemoryMaintenanceRunnerFactory = std::function<std::shared_ptr<MemoryMaintenanceRunner>(
    MemoryMaintenanceRunnerInputs, MemoryMaintenanceSettings, MemoryMaintenanceScannerBuilder)>;
// Internal, for tests: replaces the runner factory; answers the previous one. An empty function
// restores the default.
MemoryMaintenanceRunnerFactory set_memory_maintenance_runner_factory(MemoryMaintenanceRunnerFactory factory);

}  // namespace detail

// The text trimmed of surrounding white space; none for none and for a blank text.
std::optional<std::string> _normalize_scheduler_key(const std::optional<std::string>& value);

// Registers the vector target (when supported), then the SQLite history target (when there is
// one); answers the keys this call took an owner of, in that order.
std::vector<std::string> _register_memory_maintenance_schedulers(
    const std::shared_ptr<const MemoryMaintenanceConfig>& config,
    const MemoryMaintenanceSettings& settings, const std::optional<std::string>& api_key,
    const std::optional<std::string>& instruction, const std::optional<std::string>& host);

// Builds one runner and ensures the key's scheduler with it; answers what the registry did.
MemoryMaintenanceSchedulerOwnership _register_memory_maintenance_scheduler(
    const std::string& scheduler_key, const MemoryMaintenanceSettings& settings,
    MemoryMaintenanceRunnerInputs inputs, MemoryMaintenanceScannerBuilder scanner_builder);

// A new store scanner over the vector store; zelk::ValueError "Memory maintenance requires a
// supported vector-store configuration." when it yields none.
std::shared_ptr<store::BaseMemoryMaintenanceStoreScanner> _require_memory_maintenance_store_scanner(
    const store::MaintenanceVectorStore& vector_store);

// No key: nothing; one key: that key; more: the list itself.
MemoryMaintenanceSchedulerKeys _collapse_scheduler_keys(std::vector<std::string> scheduler_keys);

}  // namespace zelk_memory::memory_maintenance::runtime
