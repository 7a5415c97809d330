#include <zelk_memory/config.hpp>

#include <vector>

#include <zelk/errors.hpp>
#include "builder/memory_manager/shared.hpp"

namespace zelk_memory::builder::memory_manager {

namespace {

using config::detail::clone_memory_config_entry;

}  // namespace

MemoryManagerConfig::MemoryManagerConfig(const zelk::ValueMap& config, std::string backend_key,
                                         const std::optional<zelk::ValueMap>& backend_options)
    : config_(clone_memory_config_payload(config)),
      backend_key_(std::move(backend_key)),
      backend_options_(backend_options && !backend_options->empty()
                           ? clone_memory_config_payload(*backend_options)
                           : zelk::ValueMap{}) {}

MemoryManagerConfigBuilder MemoryManagerConfig::builder() { return MemoryManagerConfigBuilder(); }

zelk::ValueMap MemoryManagerConfig::to_dict() const { return clone_memory_config_payload(config_); }

zelk::ValueMap MemoryManagerConfig::get_backend_options() const {
  return clone_memory_config_payload(backend_options_);
}

MemoryManagerConfigBuilder::MemoryManagerConfigBuilder()
    : backend_key_(std::string(enums::to_string(enums::MemoryProviderType::MEM0))),
      backend_options_(::zelk_memory::builder::build_default_backend_options()),
      memory_store(*this),
      embedding(*this),
      llm(*this),
      reranker(*this),
      guardrail(*this),
      knowledge_graph(*this) {}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::set_provider_config(
    std::string_view section, std::string_view provider, const zelk::ValueMap& config) {
  config_.set(std::string(section),
              clone_memory_config_entry(
                  section, zelk::ValueMap{{"provider", provider}, {"config", config}}));
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::set_backend_option(
    std::string_view key, const zelk::Value& value) {
  backend_options_.set(std::string(key), clone_memory_config_entry(key, value));
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::merge_backend_option(
    std::string_view key, const zelk::ValueMap& value) {
  const zelk::Value* stored = backend_options_.find(key);
  const zelk::ValueMap base = stored != nullptr && stored->is_map() ? stored->as_map() : zelk::ValueMap{};
  backend_options_.set(std::string(key),
                       clone_memory_config_entry(key, deep_merge_dicts(base, value)));
  return *this;
}

MemoryManagerConfigBuilder& MemoryManagerConfigBuilder::conversation_store_path(
    std::string_view conversation_store_path) {
  backend_options_.set(std::string(CONVERSATION_STORE_PATH_BACKEND_OPTION_KEY),
                       validate_conversation_store_path(conversation_store_path));
  return *this;
}

void MemoryManagerConfigBuilder::apply_default_sections_from_env() {
  if (!config_.contains(CONFIG_KEYS.memory_store))
    set_provider_config(CONFIG_KEYS.memory_store, PROVIDERS.elasticsearch,
                        build_default_elasticsearch_config());
  if (!config_.contains(CONFIG_KEYS.embedding))
    set_provider_config(CONFIG_KEYS.embedding, PROVIDERS.zelk_inference,
                        build_default_openai_embedding_config());
  if (!config_.contains(CONFIG_KEYS.llm))
    set_provider_config(CONFIG_KEYS.llm, PROVIDERS.zelk_inference,
                        build_default_openai_llm_config());
}

zelk::ValueMap MemoryManagerConfigBuilder::build_config() {
  apply_default_sections_from_env();
  std::string missing;
  for (std::string_view section : CONFIG_KEYS.required_sections())
    if (!config_.contains(section)) missing += (missing.empty() ? "" : ", ") + std::string(section);
  if (!missing.empty())
    throw zelk::ValueError("Missing required memory config sections: " + missing);
  return clone_memory_config_payload(config_);
}

std::shared_ptr<const MemoryManagerConfig> MemoryManagerConfigBuilder::build() {
  return std::make_shared<const MemoryManagerConfig>(build_config(), backend_key_,
                                                     backend_options_);
}

}  // namespace zelk_memory::builder::memory_manager
