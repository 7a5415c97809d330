#pragma once
// What the in-process engine client needs to know of the installed Mem0 engine before it is
// built: which contract the installed release follows, and the cleaning of an engine
// configuration that removes the library's own root keys and the keys the installed release
// does not understand.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zelk/value.hpp>

namespace zelk_memory::clients::mem0::sdk {

// Engine-behaviour switches that travel with a cleaned configuration to patch installation.
// Both are off unless an older engine's configuration asks for them.
struct Mem0SDKCompatOptions {
  // An add's prompt becomes the engine's custom fact-extraction prompt.
  bool enable_custom_fact_extraction_prompt = false;
  // Metadata filters may nest AND/OR/NOT clauses.
  bool enable_nested_metadata_filters = false;

  friend bool operator==(const Mem0SDKCompatOptions&, const Mem0SDKCompatOptions&) = default;
};

// The cleaned engine configuration and its switches. An empty configuration comes back as it
// is, with both switches off, without the engine version being read.
//
// Engine 2.0.0 or newer: a copy without "zelk_disable_mem0_graph", "graph_store",
// "enable_graph", "custom_fact_extraction_prompt", "custom_update_memory_prompt" and
// "zelk_memory_sdk", in which a falsy or missing "custom_instructions" was first filled from the
// first truthy legacy prompt; switches off.
// Older engine: "zelk_memory_sdk" and "zelk_disable_mem0_graph" are removed (and "graph_store"
// too when the graph flag is truthy), except that a configuration with neither an options
// mapping nor a truthy graph flag comes back unchanged; the switches are read from the
// "zelk_memory_sdk" mapping ("compat_profile" "edited_main" turns both on, each switch key
// present overrides that by its truthiness).
//
// RuntimeError "mem0ai is required for Mem0 SDK compatibility patches" (the lookup failure
// nested) when the installed engine version cannot be read.
std::pair<zelk::ValueMap, Mem0SDKCompatOptions> resolve_sdk_compat_config(
    const zelk::ValueMap& config);

// Whether `installed_version` (when given and not empty), else the installed engine release,
// is 2.0.0 or newer. Reading the installed release may raise the RuntimeError above.
bool is_mem0ai_v2_or_newer(std::optional<std::string_view> installed_version = std::nullopt);

// What one engine build installed into the engine. Patches are process-wide: the first build
// installs them, later builds find them in place.
struct SdkPatchInstall {
  // Whether this build routed the engine's "elasticsearch" vector-store provider to the
  // library's store (it was not routed there yet).
  bool routed_vector_store = false;
};

// Installs the library's providers into the engine: the "elasticsearch" vector-store
// provider becomes the library's ElasticsearchDB, the replaced entry is recorded.
SdkPatchInstall install_sdk_compat_patches(const zelk::ValueMap& config,
                                           const Mem0SDKCompatOptions& options);
// Counts a build that succeeded on top of `install`; its patches then stay for the process.
void commit_sdk_compat_patches(const SdkPatchInstall& install);
// After a failed build: removes what `install` added, unless a successful build relies on it.
void uninstall_sdk_compat_patches(const SdkPatchInstall& install);

namespace detail {

// (major, minor, patch) of a version text: its first three runs of decimal digits, missing
// ones 0. "2.0rc1" gives (2, 0, 1); "" gives (0, 0, 0).
using VersionKey = std::array<std::int64_t, 3>;
VersionKey version_key(std::string_view raw_version);

// The installed engine's version text, read anew at every call.
std::string get_installed_mem0ai_version();

// Python's truth value of a configuration value: none, false, zero, and empty texts, lists
// and mappings are false; everything else is true.
bool is_truthy(const zelk::Value& value);

inline constexpr VersionKey MEM0_V2_VERSION_FLOOR{2, 0, 0};

}  // namespace detail

}  // namespace zelk_memory::clients::mem0::sdk
