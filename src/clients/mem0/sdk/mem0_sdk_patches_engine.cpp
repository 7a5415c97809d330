// The in-process client's engine wired from its typed providers.
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"

#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/surface.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include "clients/mem0/sdk/detail/mem0_sdk_patch_stash.hpp"
#include "clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"
#include "clients/mem0/sdk/mem0_sdk_zelk_inference_embedding.hpp"

namespace zelk_memory::clients::mem0::sdk {

namespace {

namespace m0 = zelk::mem0;

// Provider names are matched exactly, so only these spellings select the local classes and every
// other name goes to the engine's factories.
constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";
constexpr std::string_view ZELK_INFERENCE_PROVIDER = "zelk_inference";

}  // namespace

// Builds each of the three parts. A section naming "zelk_inference" gets the in-process bridge
// class, and any other provider is created by the engine's factory from its section's config.
m0::EngineParts build_engine_parts(const m0::MemoryConfig& config, const EngineProviders& providers) {
  m0::EngineParts parts;
  parts.llm = config.llm.provider == ZELK_INFERENCE_PROVIDER
                  ? std::make_shared<Mem0ZelkInferenceLLM>(
                        m0::llm_config_record(*ZelkInferenceLlmConfig::config_class(), config.llm.config))
                  : m0::LlmFactory::create(config.llm.provider, config.llm.config);
  // The engine's embedder factory also receives the vector store's config as its third argument;
  // the bridge embedder gets only its own section, normalized through the bridge config.
  parts.embedder = config.embedder.provider == ZELK_INFERENCE_PROVIDER
                       ? std::make_shared<Mem0ZelkInferenceEmbedder>(detail::_bridge_embedder_config(config.embedder.config))
                       : m0::EmbedderFactory::create(config.embedder.provider, config.embedder.config,
                                                     zelk::Value(config.vector_store.config));
  // Without its layer the provider name is the engine's default, served by whatever its
  // registry holds.
  const bool own_store =
      config.vector_store.provider == ELASTICSEARCH_PROVIDER && providers.vector_store == ELASTICSEARCH_PROVIDER;
  // The local store needs both names to be "elasticsearch". For example, config naming
  // "elasticsearch" while providers.vector_store names something else falls through to the
  // engine's factory.
  parts.vector_store =
      own_store ? std::make_shared<ElasticsearchDB>(ElasticsearchStoreSettings::from_options(config.vector_store.config))
                : m0::VectorStoreFactory::create(config.vector_store.provider, config.vector_store.config);
  return parts;
}

// Validation uses whatever memory config class the surface holds at call time, which is the
// inference variant once that patch is installed. `validated` is moved only after
// build_engine_parts has read it.
std::shared_ptr<m0::AsyncMemory> build_engine(const zelk::ValueMap& config, const EngineProviders& providers) {
  auto validated = m0::EngineSurface::instance().memory_main_memory_config.get()->validate(config);
  m0::EngineParts parts = build_engine_parts(*validated, providers);
  return m0::AsyncMemory::create(std::move(validated), std::move(parts));
}

}  // namespace zelk_memory::clients::mem0::sdk
