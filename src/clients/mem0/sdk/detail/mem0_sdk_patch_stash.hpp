#pragma once
// Internals of the engine patches: what each installed override replaced, and the operations
// that install, translate and restore. The in-process client uses only the public header
// mem0_sdk_patches.hpp; tests and the patch sources use these.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zelk/json.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/value.hpp>
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

// One registry entry as it was just before its override: whether the key was there, and the
// value under it (none when absent, or an explicit none).
template <class V>
struct FactoryProviderStash {
  bool had_key = false;
  std::optional<V> previous;
};
using ClassPathStash = FactoryProviderStash<std::string>;
using LlmProviderStash = FactoryProviderStash<zelk::mem0::LlmProviderEntry>;

// The configuration model bound at its two sites before the inference-aware variant.
struct MemoryConfigPatchStash {
  zelk::mem0::MemoryConfigClassPtr configs_base_memory_config;
  zelk::mem0::MemoryConfigClassPtr memory_main_memory_config;
};

using EmbedderCreateOp = std::shared_ptr<const zelk::mem0::DeclaredOp<zelk::mem0::EmbedderCreateFn>>;

// What one installation of the inference layer replaced.
struct ZelkInferencePatchStash {
  LlmProviderStash llm_provider;
  ClassPathStash embedder_provider;
  MemoryConfigPatchStash memory_config;
  EmbedderCreateOp embedder_create;
};

// The engine operations the main-method layer replaced; null where not replaced.
struct Mem0MainPatchStash {
  std::shared_ptr<const zelk::mem0::DeclaredOp<zelk::mem0::SyncAddFn>> sync_add;
  std::shared_ptr<const zelk::mem0::DeclaredOp<zelk::mem0::AsyncAddFn>> async_add;
  std::shared_ptr<const zelk::mem0::DeclaredOp<zelk::mem0::ProcessMetadataFiltersFn>>
      sync_process_metadata_filters;
  std::shared_ptr<const zelk::mem0::DeclaredOp<zelk::mem0::ProcessMetadataFiltersFn>>
      async_process_metadata_filters;
};

// The process-wide record of everything installed; a field that is set names an installed override
// and holds what it replaced. The four inference fields are set together.
struct SDKCompatPatchStash {
  std::optional<ClassPathStash> elasticsearch_provider;
  std::optional<ClassPathStash> embedder_provider;
  EmbedderCreateOp embedder_create;
  std::optional<LlmProviderStash> llm_provider;
  std::optional<MemoryConfigPatchStash> memory_config;
  std::optional<Mem0MainPatchStash> mem0_main;
};

// A copy of the process-wide record; none while nothing is installed.
std::optional<SDKCompatPatchStash> _patch_record();

// ---- inference layer -------------------------------------------------------------------------

// A fresh "ZelkInferenceMemoryConfig" derived from the model bound at "mem0.configs.base" now,
// whose llm and embedder sections accept the library's provider lists (copied now) and keep
// their "config" value as the very value given. Binds nothing.
zelk::mem0::MemoryConfigClassPtr _build_zelk_inference_memory_config_class();
// Binds a fresh variant at both sites and answers what they held.
MemoryConfigPatchStash _install_zelk_inference_memory_config_patch();
// Replaces the embedder create operation: "zelk_inference" builds the bridge embedder from the
// section as given (so the EM invoker object arrives untouched), every other provider goes to
// the replaced operation. Answers the replaced operation.
EmbedderCreateOp _install_zelk_inference_embedder_factory_create_patch();

// A configuration object that can dump itself into keyword settings.
class SupportsModelDump {
 public:
  virtual ~SupportsModelDump() = default;
  virtual zelk::ValueMap model_dump() const = 0;
};

// The bridge embedder's record of an embedder section's config as the engine holds it: a map, a
// ZelkInferenceEmbedderConfig (used as it is), an object that dumps itself, or a sequence of
// key-value pairs (Python's dict() of it, with its errors).
std::shared_ptr<ZelkInferenceEmbedderConfig> _bridge_embedder_config(const zelk::Value& config);

// ---- main-method layer -----------------------------------------------------------------------

// Installs the add wrappers and/or the nested filter translation on both memory classes, as the
// switches ask, recording each replaced operation in `stash` as soon as its replacement is bound.
void _install_mem0_main_patches(const Mem0SDKCompatOptions& options, Mem0MainPatchStash& stash);
// Puts back every recorded operation.
void _restore_mem0_main_add_and_metadata_filters(const Mem0MainPatchStash& stash);

// Stores `prompt` (followed by a line feed and the engine's extraction template, unless the
// prompt already holds it) as the custom fact-extraction prompt of `instance` and of its
// configuration; nothing for a none or empty prompt or a procedural add.
void _set_custom_fact_extraction_prompt(zelk::mem0::MemoryBase& instance,
                                        const std::optional<std::string>& prompt,
                                        const std::optional<std::string>& memory_type);

// The engine's processed filters for a caller's filter tree: nested "metadata" selectors
// flattened, "AND" branches merged into the top level, "OR" and "NOT" branches into the buckets
// "$or" and "$not", operators limited to eq, ne, gt, gte, lt, lte, in, nin, contains,
// icontains. A key that already holds a condition keeps both: disjoint operator maps are
// merged, anything else is added as a branch of the "AND" list. zelk::ValueError for a bad
// logical entry or operator, zelk::TypeError for a tree or branch that is not a map.
zelk::Json _compat_process_metadata_filters(zelk::mem0::MemoryBase& self, zelk::Json metadata_filters);
// One field condition as zero or more output entries.
zelk::Json _compat_process_metadata_condition(const std::string& key, const zelk::Json& condition);

// ---- compatibility checks --------------------------------------------------------------------

// RuntimeError "Unsupported mem0ai version for zelk-memory SDK patches: ..." outside the range.
void _assert_mem0ai_version_supported(std::string_view installed_version);

}  // namespace zelk_memory::clients::mem0::sdk::detail
