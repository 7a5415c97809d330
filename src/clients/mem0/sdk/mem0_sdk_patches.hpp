#pragma once
// What the in-process engine client needs of the installed Mem0 engine before it is built: which
// contract the installed release follows, the cleaning of an engine configuration (the library's
// own root keys and the keys the release does not understand go), and the installation of the
// library's providers and behaviour overrides into the engine, each recorded so that removal puts
// back exactly what was there. Installation and removal are process-wide and serialised by one
// lock; engines may be built and used on other threads meanwhile. Then the build itself: the
// engine gets the library's own providers as objects.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelk/value.hpp>

namespace zelk::mem0 {
class AsyncMemory;
struct EngineParts;
struct MemoryConfig;
}  // namespace zelk::mem0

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

// Proves that the installed engine release lies in ">=0.1.117,<3.0.0" and that every engine
// surface the patches read or replace still has the expected shape. Runs before any patch is
// installed and only reads. RuntimeError "mem0ai is required for Mem0 SDK compatibility
// patches", "Unsupported mem0ai version for zelk-memory SDK patches: ..." or "Incompatible Mem0
// SDK: ..."; a surface that is missing altogether fails with its own lookup error.
void assert_mem0_sdk_patch_compatibility();

// One documented engine patch.
struct Mem0SDKPatchDocumentation {
  std::string patch_id;
  std::string purpose;
  std::string patched_surface;
  std::string install_condition;
  std::string compatibility;
  std::string upstream_path;

  friend bool operator==(const Mem0SDKPatchDocumentation&, const Mem0SDKPatchDocumentation&) = default;
};

// The six documented patches, in install order; the same sequence on every call. It documents;
// installation does not read it.
const std::vector<Mem0SDKPatchDocumentation>& get_mem0_sdk_patch_manifest();

// The providers an engine configuration names for the sections the patches serve; none where a
// section is missing or not a map, or its "provider" is missing, not text or empty.
struct EngineProviders {
  // The "vector_store" section's provider, else the "memory_store" one's.
  std::optional<std::string> vector_store;
  std::optional<std::string> llm;
  std::optional<std::string> embedder;

  static EngineProviders of(const zelk::ValueMap& config);
  friend bool operator==(const EngineProviders&, const EngineProviders&) = default;
};

// What one installation added, for the in-process client's build: the layers it installed and
// the layers its configuration and switches asked for (whoever installed them).
struct SdkPatchInstall {
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> requested;
};

// Installs the library's overrides into the process-wide engine, in three layers:
// - "elasticsearch" store: the vector-store provider "elasticsearch" routes to the library's
//   ElasticsearchDB;
// - inference: an "llm" or "embedder" provider "zelk_inference" registers both bridge providers,
//   binds the inference-aware configuration model and replaces the embedder create operation;
// - main methods: the add wrappers and/or the nested filter translation, as `options` ask.
// A layer already installed is kept as it is; only removal clears layers. The compatibility
// check runs first, every time. On any failure the call leaves nothing of its own behind:
// overrides and layers it had applied are put back before the error propagates.
SdkPatchInstall install_sdk_compat_patches(const EngineProviders& providers = {},
                                           const Mem0SDKCompatOptions& options = {});
// Counts a build that succeeded with `install`: the layers it asked for now serve a live engine
// and are no longer removed by another build's failure.
void commit_sdk_compat_patches(const SdkPatchInstall& install);
// After a failed build: removes the layers that `install` added, unless a successful build has
// counted on them since.
void uninstall_sdk_compat_patches(const SdkPatchInstall& install);
// Removes every override of the process and clears the record, whoever installed it and
// whatever engines still run. Nothing when nothing is installed.
void uninstall_sdk_compat_patches();

// Installs on construction and removes everything on destruction (also during unwinding). Scopes
// do not nest: an inner scope's end removes what the outer one installed.
class [[nodiscard]] SdkCompatPatchesScope {
 public:
  SdkCompatPatchesScope(const EngineProviders& providers, const Mem0SDKCompatOptions& options);
  SdkCompatPatchesScope(const SdkCompatPatchesScope&) = delete;
  SdkCompatPatchesScope& operator=(const SdkCompatPatchesScope&) = delete;
  ~SdkCompatPatchesScope();
};

// auto scope = sdk_compat_patches(providers, options);  // removed when `scope` ends
inline SdkCompatPatchesScope sdk_compat_patches(const EngineProviders& providers = {},
                                                const Mem0SDKCompatOptions& options = {}) {
  return SdkCompatPatchesScope(providers, options);
}

// ---- the client's engine ----------------------------------------------------------------------
// The cleaned configuration is validated by the engine's bound configuration model; the
// library's own providers are built from their typed settings and handed to the engine as
// objects; any other provider comes from the engine's registries.

// The providers of a validated configuration, in the order LLM, embedder, vector store, each
// with the errors its registry path raises: the "zelk_inference" LLM and embedder are the
// library's bridges on the section's config; the "elasticsearch" store, when `providers` asked
// for its layer, is ElasticsearchDB on the section's options.
zelk::mem0::EngineParts build_engine_parts(const zelk::mem0::MemoryConfig& config, const EngineProviders& providers);

// Validates `config` through the MemoryConfig bound at "mem0.memory.main" now, then builds the
// engine on build_engine_parts. Blocking.
std::shared_ptr<zelk::mem0::AsyncMemory> build_engine(const zelk::ValueMap& config, const EngineProviders& providers);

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
