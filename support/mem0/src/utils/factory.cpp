#include <zelk/mem0/utils/factory.hpp>

#include <map>

#include <zelk/mem0/surface.hpp>

namespace zelk::mem0 {

namespace {

struct ClassRegistry {
  std::mutex mutex;
  std::map<std::string, ProviderClassPtr, std::less<>> classes;
};

ClassRegistry& class_registry() {
  static auto* registry = new ClassRegistry();  // leaked: read during process exit
  return *registry;
}

[[noreturn]] void wrong_kind(const ProviderClass& cls, std::string_view kind) {
  throw TypeError("'" + cls.path + "' is not " + std::string(kind) + " class");
}

}  // namespace

void register_class(ProviderClass cls) {
  auto& registry = class_registry();
  std::lock_guard lock(registry.mutex);
  std::string path = cls.path;
  registry.classes[path] = std::make_shared<const ProviderClass>(std::move(cls));
}

bool unregister_class(std::string_view path) {
  auto& registry = class_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.classes.find(path);
  if (it == registry.classes.end()) return false;
  registry.classes.erase(it);
  return true;
}

ProviderClassPtr load_class(std::string_view path) {
  {
    auto& registry = class_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.classes.find(path);
    if (it != registry.classes.end()) return it->second;
  }
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos)
    throw ImportError("No module named '" + std::string(path) + "'");
  throw ImportError("cannot import name '" + std::string(path.substr(dot + 1)) + "' from '" +
                    std::string(path.substr(0, dot)) + "'");
}

std::shared_ptr<ClassPathMap> VectorStoreFactory::provider_to_class() {
  return EngineSurface::instance().vector_store_provider_to_class.get();
}

std::shared_ptr<VectorStoreBase> VectorStoreFactory::create(const std::string& provider_name,
                                                            ValueMap config) {
  auto entry = provider_to_class()->get(provider_name);
  if (!entry || !*entry) throw ValueError("Unsupported VectorStore provider: " + provider_name);
  ProviderClassPtr cls = load_class(**entry);
  if (!cls->vector_store) wrong_kind(*cls, "a vector store");
  return cls->vector_store(std::move(config));
}

std::shared_ptr<BaseLlmConfig> llm_config_record(const LlmConfigClass& config_class, const Value& config) {
  if (auto given = config.object_as<BaseLlmConfig>()) return given;
  if (config.is_map() || config.is_null()) return config_class.build(config.is_null() ? ValueMap{} : config.as_map());
  throw TypeError("Invalid config type: " + config.type_name());
}

std::shared_ptr<LlmProviderMap> LlmFactory::provider_to_class() {
  return EngineSurface::instance().llm_provider_to_class.get();
}

std::shared_ptr<LLMBase> LlmFactory::create(const std::string& provider_name,
                                            const Value& config) {
  auto entry = provider_to_class()->get(provider_name);
  if (!entry || !*entry) throw ValueError("Unsupported Llm provider: " + provider_name);
  const LlmProviderEntry& pair = **entry;
  ProviderClassPtr cls = load_class(pair.class_path);
  if (!cls->llm) wrong_kind(*cls, "an LLM");
  return cls->llm(llm_config_record(pair.config_class ? *pair.config_class : *base_llm_config_class(), config));
}

std::shared_ptr<ClassPathMap> EmbedderFactory::provider_to_class() {
  return EngineSurface::instance().embedder_provider_to_class.get();
}

std::shared_ptr<EmbeddingBase> EmbedderFactory::create(const std::string& provider_name,
                                                       const Value& config,
                                                       const Value& vector_config) {
  auto op = EngineSurface::instance().embedder_create.get();
  return op->fn(provider_name, config, vector_config);
}

std::shared_ptr<EmbeddingBase> EmbedderFactory::_create(const std::string& provider_name,
                                                        const Value& config,
                                                        const Value& vector_config) {
  auto entry = provider_to_class()->get(provider_name);
  if (!entry || !*entry) throw ValueError("Unsupported Embedder provider: " + provider_name);
  ProviderClassPtr cls = load_class(**entry);
  if (!cls->embedder) wrong_kind(*cls, "an embedder");
  std::shared_ptr<BaseEmbedderConfig> record;
  if (auto given = config.object_as<BaseEmbedderConfig>()) {
    record = std::move(given);
  } else if (config.is_map() || config.is_null()) {
    record = BaseEmbedderConfig::from_map(config.is_null() ? ValueMap{} : config.as_map());
  } else {
    throw TypeError("Invalid config type: " + config.type_name());
  }
  return cls->embedder(std::move(record));
}

}  // namespace zelk::mem0
