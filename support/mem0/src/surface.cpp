#include <zelk/mem0/surface.hpp>

#include <zelk/mem0/configs/prompts.hpp>
#include <zelk/mem0/embeddings/openai.hpp>
#include <zelk/mem0/llms/openai.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/version.hpp>

namespace zelk::mem0 {

namespace {

constexpr ParameterKind POK = ParameterKind::POSITIONAL_OR_KEYWORD;
constexpr ParameterKind KW = ParameterKind::KEYWORD_ONLY;

Signature add_signature(bool with_llm) {
  std::vector<Parameter> params = {{"self", POK},      {"messages", POK}, {"user_id", KW},
                                   {"agent_id", KW},   {"run_id", KW},    {"metadata", KW},
                                   {"infer", KW},      {"memory_type", KW}, {"prompt", KW}};
  if (with_llm) params.push_back({"llm", KW});
  return Signature(std::move(params));
}

template <class T>
std::shared_ptr<const T> shared_text(T value) {
  return std::make_shared<const T>(std::move(value));
}

}  // namespace

std::shared_ptr<const DeclaredOp<EmbedderCreateFn>> EngineSurface::engine_embedder_create() {
  // Never destroyed, like the other operations here: a scheduler thread may still use them while
  // the process exits.
  static const auto& op = *new std::shared_ptr<const DeclaredOp<EmbedderCreateFn>>(
      std::make_shared<const DeclaredOp<EmbedderCreateFn>>(DeclaredOp<EmbedderCreateFn>{
          &EmbedderFactory::_create,
          Signature{{"provider_name", POK}, {"config", POK}, {"vector_config", POK}}, "mem0"}));
  return op;
}

std::shared_ptr<const DeclaredOp<SyncAddFn>> EngineSurface::engine_memory_add() {
  static const auto& op = *new std::shared_ptr<const DeclaredOp<SyncAddFn>>(
      std::make_shared<const DeclaredOp<SyncAddFn>>(
          DeclaredOp<SyncAddFn>{&Memory::_add, add_signature(false), "mem0"}));
  return op;
}

std::shared_ptr<const DeclaredOp<AsyncAddFn>> EngineSurface::engine_async_memory_add() {
  static const auto& op = *new std::shared_ptr<const DeclaredOp<AsyncAddFn>>(
      std::make_shared<const DeclaredOp<AsyncAddFn>>(
          DeclaredOp<AsyncAddFn>{&AsyncMemory::_add, add_signature(true), "mem0"}));
  return op;
}

std::shared_ptr<const DeclaredOp<ProcessMetadataFiltersFn>>
EngineSurface::engine_process_metadata_filters() {
  static const auto& op = *new std::shared_ptr<const DeclaredOp<ProcessMetadataFiltersFn>>(
      std::make_shared<const DeclaredOp<ProcessMetadataFiltersFn>>(DeclaredOp<ProcessMetadataFiltersFn>{
          [](MemoryBase&, Json metadata_filters) { return metadata_filters; },
          Signature{{"self", POK}, {"metadata_filters", POK}}, "mem0"}));
  return op;
}

EngineSurface& EngineSurface::instance() {
  static EngineSurface* surface = new EngineSurface();  // leaked: read until process exit
  return *surface;
}

EngineSurface::EngineSurface()
    : vector_store_provider_to_class("VectorStoreFactory", "provider_to_class",
                                     std::make_shared<ClassPathMap>()),
      llm_provider_to_class("LlmFactory", "provider_to_class",
                            std::make_shared<LlmProviderMap>()),
      embedder_provider_to_class("EmbedderFactory", "provider_to_class",
                                 std::make_shared<ClassPathMap>()),
      embedder_create("EmbedderFactory", "create", engine_embedder_create()),
      configs_base_memory_config("mem0.configs.base", "MemoryConfig",
                                 MemoryConfigClass::engine_model()),
      memory_main_memory_config("mem0.memory.main", "MemoryConfig",
                                MemoryConfigClass::engine_model()),
      memory_add("Memory", "add", engine_memory_add()),
      async_memory_add("AsyncMemory", "add", engine_async_memory_add()),
      memory_process_metadata_filters("Memory", "_process_metadata_filters",
                                      engine_process_metadata_filters()),
      async_memory_process_metadata_filters("AsyncMemory", "_process_metadata_filters",
                                            engine_process_metadata_filters()),
      procedural_memory_type("MemoryType", "PROCEDURAL",
                             shared_text(std::string("procedural_memory"))),
      user_memory_extraction_template_prompt(
          "mem0.configs.prompts", "USER_MEMORY_EXTRACTION_TEMPLATE_PROMPT",
          shared_text(std::string(FACT_RETRIEVAL_PROMPT)),
          Binding<std::shared_ptr<const std::string>>::Missing::IMPORT),
      user_memory_extraction_prompt(
          "mem0.configs.prompts", "USER_MEMORY_EXTRACTION_PROMPT",
          shared_text(std::string(FACT_RETRIEVAL_PROMPT)),
          Binding<std::shared_ptr<const std::string>>::Missing::IMPORT) {
  // The engine's own providers.
  register_class(ProviderClass{std::string(OPENAI_LLM_CLASS_PATH), nullptr,
                               [](std::shared_ptr<BaseLlmConfig> config) -> std::shared_ptr<LLMBase> {
                                 return std::make_shared<OpenAILLM>(std::move(config));
                               },
                               nullptr});
  register_class(ProviderClass{
      std::string(OPENAI_EMBEDDING_CLASS_PATH), nullptr, nullptr,
      [](std::shared_ptr<BaseEmbedderConfig> config) -> std::shared_ptr<EmbeddingBase> {
        return std::make_shared<OpenAIEmbedding>(std::move(config));
      }});
  llm_provider_to_class.get()->set(
      "openai", LlmProviderEntry{std::string(OPENAI_LLM_CLASS_PATH), openai_llm_config_class()});
  embedder_provider_to_class.get()->set("openai", std::string(OPENAI_EMBEDDING_CLASS_PATH));
}

std::string EngineSurface::installed_version() const { return mem0::installed_version(); }

}  // namespace zelk::mem0
