#include <zelk_memory/clients/mem0/sdk/mem0_sdk_patches.hpp>

#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>

#include <zelk/mem0/utils/factory.hpp>
#include <zelk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch.hpp>

#include <zelk/mem0/version.hpp>
#include <zelk/py/value_truth.hpp>
#include <zelk/errors.hpp>

namespace zelk_memory::clients::mem0::sdk {

namespace {

constexpr std::string_view INTERNAL_SDK_OPTIONS_KEY = "zelk_memory_sdk";
constexpr std::string_view DISABLE_GRAPH_KEY = "zelk_disable_mem0_graph";
constexpr std::string_view COMPAT_PROFILE_KEY = "compat_profile";
constexpr std::string_view EDITED_MAIN_PROFILE = "edited_main";
constexpr std::string_view CUSTOM_INSTRUCTIONS_KEY = "custom_instructions";
constexpr std::string_view GRAPH_STORE_KEY = "graph_store";
constexpr std::string_view ENABLE_CUSTOM_FACT_EXTRACTION_PROMPT_KEY =
    "enable_custom_fact_extraction_prompt";
constexpr std::string_view ENABLE_NESTED_METADATA_FILTERS_KEY = "enable_nested_metadata_filters";

constexpr std::array<std::string_view, 5> REMOVED_V2_CONFIG_KEYS{
    DISABLE_GRAPH_KEY, GRAPH_STORE_KEY, "enable_graph", "custom_fact_extraction_prompt",
    "custom_update_memory_prompt"};
constexpr std::array<std::string_view, 2> LEGACY_CUSTOM_INSTRUCTION_KEYS{
    "custom_fact_extraction_prompt", "custom_update_memory_prompt"};

constexpr std::string_view MEM0AI_REQUIRED_ERROR =
    "mem0ai is required for Mem0 SDK compatibility patches";

bool truthy_entry(const zelk::ValueMap& config, std::string_view key) {
  const zelk::Value* value = config.find(key);
  return value != nullptr && detail::is_truthy(*value);
}

template <class Keys>
void remove_config_keys(zelk::ValueMap& sanitized, const Keys& keys) {
  for (std::string_view key : keys) sanitized.erase(key);
}

// A falsy or missing "custom_instructions" takes the first truthy legacy prompt; the value
// keeps the position of a falsy one that was there.
void copy_legacy_custom_instruction(zelk::ValueMap& sanitized) {
  if (truthy_entry(sanitized, CUSTOM_INSTRUCTIONS_KEY)) return;
  for (std::string_view key : LEGACY_CUSTOM_INSTRUCTION_KEYS) {
    const zelk::Value* prompt = sanitized.find(key);
    if (prompt != nullptr && detail::is_truthy(*prompt)) {
      sanitized.set(std::string(CUSTOM_INSTRUCTIONS_KEY), *prompt);
      return;
    }
  }
}

zelk::ValueMap resolve_v2_sdk_compat_config(const zelk::ValueMap& config) {
  zelk::ValueMap sanitized = config;
  copy_legacy_custom_instruction(sanitized);
  remove_config_keys(sanitized, REMOVED_V2_CONFIG_KEYS);
  sanitized.erase(INTERNAL_SDK_OPTIONS_KEY);
  return sanitized;
}

zelk::ValueMap sanitize_legacy_sdk_config(const zelk::ValueMap& config, bool disable_graph) {
  zelk::ValueMap sanitized = config;
  sanitized.erase(INTERNAL_SDK_OPTIONS_KEY);
  sanitized.erase(DISABLE_GRAPH_KEY);
  if (disable_graph) sanitized.erase(GRAPH_STORE_KEY);
  return sanitized;
}

std::pair<zelk::ValueMap, Mem0SDKCompatOptions> resolve_legacy_sdk_compat_config_without_options(
    const zelk::ValueMap& config, bool disable_graph) {
  if (disable_graph) return {sanitize_legacy_sdk_config(config, true), Mem0SDKCompatOptions{}};
  return {config, Mem0SDKCompatOptions{}};
}

Mem0SDKCompatOptions compat_options_from_raw_options(const zelk::ValueMap& raw_options) {
  const zelk::Value* profile = raw_options.find(COMPAT_PROFILE_KEY);
  const bool profile_default =
      profile != nullptr && profile->is_string() && profile->as_string() == EDITED_MAIN_PROFILE;
  auto switch_value = [&](std::string_view key) {
    const zelk::Value* value = raw_options.find(key);
    return value != nullptr ? detail::is_truthy(*value) : profile_default;
  };
  return {switch_value(ENABLE_CUSTOM_FACT_EXTRACTION_PROMPT_KEY),
          switch_value(ENABLE_NESTED_METADATA_FILTERS_KEY)};
}

constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";

struct PatchRecord {
  std::mutex mutex;
  bool route_is_ours = false;
  // The provider entry the route replaced (none: there was none).
  std::optional<std::optional<std::string>> original_vector_store_route;
  std::size_t successful_builds = 0;
};

PatchRecord& patch_record() {
  static PatchRecord record;
  return record;
}

}  // namespace

SdkPatchInstall install_sdk_compat_patches(const zelk::ValueMap& /*config*/,
                                           const Mem0SDKCompatOptions& /*options*/) {
  auto& record = patch_record();
  std::lock_guard lock(record.mutex);
  SdkPatchInstall install;
  auto routes = zelk::mem0::VectorStoreFactory::provider_to_class();
  auto current = routes->get(ELASTICSEARCH_PROVIDER);
  if (current && *current && **current == ELASTICSEARCH_DB_CLASS_PATH) return install;
  register_elasticsearch_db();
  // Recorded before the route changes, so a failure below leaves nothing unrecorded.
  record.original_vector_store_route = current;
  record.route_is_ours = true;
  routes->set(std::string(ELASTICSEARCH_PROVIDER), std::string(ELASTICSEARCH_DB_CLASS_PATH));
  install.routed_vector_store = true;
  return install;
}

void commit_sdk_compat_patches(const SdkPatchInstall& /*install*/) {
  auto& record = patch_record();
  std::lock_guard lock(record.mutex);
  ++record.successful_builds;
}

void uninstall_sdk_compat_patches(const SdkPatchInstall& install) {
  auto& record = patch_record();
  std::lock_guard lock(record.mutex);
  if (!install.routed_vector_store || record.successful_builds > 0 ||
      !record.route_is_ours)
    return;
  auto routes = zelk::mem0::VectorStoreFactory::provider_to_class();
  if (*record.original_vector_store_route)
    routes->set(std::string(ELASTICSEARCH_PROVIDER), **record.original_vector_store_route);
  else
    routes->erase(ELASTICSEARCH_PROVIDER);
  record.original_vector_store_route.reset();
  record.route_is_ours = false;
}

namespace detail {

bool is_truthy(const zelk::Value& value) { return zelk::py::truthy(value); }

VersionKey version_key(std::string_view raw_version) {
  VersionKey key{0, 0, 0};
  std::size_t filled = 0;
  std::size_t i = 0;
  while (i < raw_version.size() && filled < key.size()) {
    if (raw_version[i] < '0' || raw_version[i] > '9') {
      ++i;
      continue;
    }
    std::int64_t number = 0;
    for (; i < raw_version.size() && raw_version[i] >= '0' && raw_version[i] <= '9'; ++i) {
      const int digit = raw_version[i] - '0';
      // A run too long for 64 bits still orders above every real release.
      number = number > (std::numeric_limits<std::int64_t>::max() - digit) / 10
                   ? std::numeric_limits<std::int64_t>::max()
                   : number * 10 + digit;
    }
    key[filled++] = number;
  }
  return key;
}

std::string get_installed_mem0ai_version() {
  try {
    return zelk::mem0::installed_version();
  } catch (const zelk::mem0::PackageNotFoundError&) {
    std::throw_with_nested(zelk::RuntimeError(std::string(MEM0AI_REQUIRED_ERROR)));
  }
}

}  // namespace detail

bool is_mem0ai_v2_or_newer(std::optional<std::string_view> installed_version) {
  const std::string version = installed_version && !installed_version->empty()
                                  ? std::string(*installed_version)
                                  : detail::get_installed_mem0ai_version();
  return detail::version_key(version) >= detail::MEM0_V2_VERSION_FLOOR;
}

std::pair<zelk::ValueMap, Mem0SDKCompatOptions> resolve_sdk_compat_config(
    const zelk::ValueMap& config) {
  if (config.empty()) return {config, Mem0SDKCompatOptions{}};
  if (is_mem0ai_v2_or_newer()) return {resolve_v2_sdk_compat_config(config), Mem0SDKCompatOptions{}};

  const zelk::Value* raw_options = config.find(INTERNAL_SDK_OPTIONS_KEY);
  const bool disable_graph = truthy_entry(config, DISABLE_GRAPH_KEY);
  if (raw_options == nullptr || !raw_options->is_map())
    return resolve_legacy_sdk_compat_config_without_options(config, disable_graph);
  return {sanitize_legacy_sdk_config(config, disable_graph),
          compat_options_from_raw_options(raw_options->as_map())};
}

}  // namespace zelk_memory::clients::mem0::sdk
