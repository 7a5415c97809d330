// The inference layer's engine overrides: the configuration model that accepts the library's
// provider names, and the embedder creation that hands the engine section to the bridge untouched.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include "clients/mem0/sdk/detail/mem0_sdk_patch_stash.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

namespace m0 = zelk::mem0;

// The one provider name that the embedder-create wrapper below diverts from the engine's original
// operation.
constexpr std::string_view ZELK_INFERENCE_PROVIDER = "zelk_inference";

// Accepts a provider of `providers` and keeps the section's config as the very value given, so
// runtime objects in it reach the bridges; it takes the place of the engine's own check.
m0::SectionConfigValidator provider_list_validator(std::vector<std::string> providers, std::string message) {
  // Held behind a shared pointer so that every copy of the returned validator reads one list.
  auto accepted = std::make_shared<const std::vector<std::string>>(std::move(providers));
  return [accepted, message = std::move(message)](const std::optional<std::string>& provider,
                                                  const zelk::Value& config) -> zelk::Value {
    // A missing provider is reported as "None". For example, provider "foo" with the LLM message
    // throws "Unsupported LLM provider: foo".
    if (!provider || std::find(accepted->begin(), accepted->end(), *provider) == accepted->end())
      throw zelk::ValidationError(message + (provider ? *provider : std::string("None")));
    // The config is returned as the same value without any field check, so no typed model is built
    // here.
    return config;
  };
}

// dict(config) for keyword settings: a sequence of key-value pairs.
zelk::ValueMap general_dict(const zelk::Value& config) {
  // Iterating a text yields one-character items. So an empty string gives an empty map, and any
  // non-empty string fails at element #0 with length 1.
  if (config.is_string()) {
    if (config.as_string().empty()) return {};
    throw zelk::ValueError("dictionary update sequence element #0 has length 1; 2 is required");
  }
  // Beyond strings, only lists are accepted; maps and objects are handled by the caller before
  // this fallback is reached.
  if (!config.is_list()) throw zelk::TypeError("'" + config.type_name() + "' object is not iterable");
  zelk::ValueMap out;
  std::size_t index = 0;
  for (const zelk::Value& item : config.as_list()) {
    if (!item.is_list())
      throw zelk::TypeError("cannot convert dictionary update sequence element #" + std::to_string(index) +
                            " to a sequence");
    // Each item must be a two-element list with a string first element. `index` counts items, so
    // the error names the failing position: a third item ["a"] gives "element #2 has length 1".
    const zelk::ValueList& pair = item.as_list();
    if (pair.size() != 2)
      throw zelk::ValueError("dictionary update sequence element #" + std::to_string(index) + " has length " +
                             std::to_string(pair.size()) + "; 2 is required");
    if (!pair[0].is_string()) throw zelk::TypeError("keywords must be strings");
    out.set(pair[0].as_string(), pair[1]);
    ++index;
  }
  return out;
}

std::shared_ptr<m0::EmbeddingBase> create_zelk_inference_embedder(const std::string& provider_name,
                                                                 const zelk::Value& config) {
  // Nested optional: the outer one is empty when the name is unregistered, the inner one when it
  // is registered without a class path. Both cases, like an empty path, throw the same ValueError.
  std::optional<std::optional<std::string>> path = m0::EmbedderFactory::provider_to_class()->get(provider_name);
  if (!path || !*path || (*path)->empty()) throw zelk::ValueError("Unsupported Embedder provider: " + provider_name);
  m0::ProviderClassPtr cls = m0::load_class(**path);
  // The loaded class must expose an embedder constructor; other provider classes are rejected by
  // path.
  if (!cls->embedder) throw zelk::TypeError("'" + cls->path + "' is not an embedder class");
  // The section is normalized through the bridge config before construction, so the class receives
  // a typed config, not the raw value.
  return cls->embedder(_bridge_embedder_config(config));
}

}  // namespace

// Tries, in order: a map, an existing config object (returned as the same shared instance), any
// object with model_dump, then the sequence-of-pairs conversion, which throws for every other
// type.
std::shared_ptr<ZelkInferenceEmbedderConfig> _bridge_embedder_config(const zelk::Value& config) {
  if (config.is_map()) return ZelkInferenceEmbedderConfig::from_map(config.as_map());
  if (auto given = config.object_as<ZelkInferenceEmbedderConfig>()) return given;
  if (auto dumpable = config.object_as<SupportsModelDump>())
    return ZelkInferenceEmbedderConfig::from_map(dumpable->model_dump());
  return ZelkInferenceEmbedderConfig::from_map(general_dict(config));
}

// Derives from the currently installed base config class and replaces only the LLM and embedder
// section validators with plain provider-list checks; the rest of validation is inherited.
m0::MemoryConfigClassPtr _build_zelk_inference_memory_config_class() {
  m0::MemoryConfigClassPtr base = m0::EngineSurface::instance().configs_base_memory_config.get();
  std::vector<std::string> llm_providers(ZELK_INFERENCE_SUPPORTED_LLM_PROVIDERS.begin(),
                                         ZELK_INFERENCE_SUPPORTED_LLM_PROVIDERS.end());
  std::vector<std::string> embedder_providers(ZelkInferenceAwareEmbedderConfig::SUPPORTED_PROVIDERS.begin(),
                                              ZelkInferenceAwareEmbedderConfig::SUPPORTED_PROVIDERS.end());
  auto variant = base->derive("ZelkInferenceMemoryConfig");
  variant->validate_llm_config = provider_list_validator(std::move(llm_providers), "Unsupported LLM provider: ");
  variant->validate_embedder_config =
      provider_list_validator(std::move(embedder_providers), "Unsupported embedding provider: ");
  return variant;
}

// Both current classes are stashed before either slot is exchanged, so a restore can put back the
// originals. Afterwards both slots hold the same variant.
MemoryConfigPatchStash _install_zelk_inference_memory_config_patch() {
  auto& surface = m0::EngineSurface::instance();
  m0::MemoryConfigClassPtr configs_base = surface.configs_base_memory_config.get();
  m0::MemoryConfigClassPtr variant = _build_zelk_inference_memory_config_class();
  MemoryConfigPatchStash stash{configs_base, surface.memory_main_memory_config.get()};
  surface.configs_base_memory_config.exchange(variant);
  surface.memory_main_memory_config.exchange(variant);
  return stash;
}

// Only "zelk_inference" is diverted, and its vector_config is dropped; every other provider
// reaches the captured original with all three arguments. The original is returned so the caller
// can restore it.
EmbedderCreateOp _install_zelk_inference_embedder_factory_create_patch() {
  auto& surface = m0::EngineSurface::instance();
  EmbedderCreateOp original = surface.embedder_create.get();
  auto create = [original](const std::string& provider_name, const zelk::Value& config,
                           const zelk::Value& vector_config) -> std::shared_ptr<m0::EmbeddingBase> {
    if (provider_name != ZELK_INFERENCE_PROVIDER) return original->fn(provider_name, config, vector_config);
    return create_zelk_inference_embedder(provider_name, config);
  };
  // The replacement declares the same three parameter names and is tagged with the "zelk_memory"
  // origin.
  surface.embedder_create.exchange(std::make_shared<const m0::DeclaredOp<m0::EmbedderCreateFn>>(
      m0::DeclaredOp<m0::EmbedderCreateFn>{std::move(create),
                                           zelk::Signature{{"provider_name"}, {"config"}, {"vector_config"}},
                                           "zelk_memory"}));
  return original;
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
