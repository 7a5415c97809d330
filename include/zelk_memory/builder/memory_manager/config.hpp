#pragma once
// The memory configuration and its fluent root builder.
//
// A MemoryManagerConfig never changes after construction: it keeps its own copies of the
// section payload and the backend options, and every reader gets a fresh copy. Runtime
// objects (invokers, components) are the one thing shared, by reference, wherever the
// configuration vocabulary names their fields.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/value.hpp>
#include <zelk_memory/builder/memory_manager/sections.hpp>
#include <zelk_memory/enums.hpp>

namespace zelk_memory::builder::memory_manager {

class MemoryManagerConfigBuilder;

class MemoryManagerConfig {
 public:
  // `config` is the section payload ("memory_store", "embedding", "llm", optional "reranker",
  // each {"provider", "config"}); nothing in it is checked. The backend key is kept as given;
  // whether an adapter serves it is decided when a client is built.
  explicit MemoryManagerConfig(
      const zelk::ValueMap& config,
      std::string backend_key = std::string(enums::to_string(enums::MemoryProviderType::MEM0)),
      const std::optional<zelk::ValueMap>& backend_options = std::nullopt);

  // A new builder, as its constructor makes one.
  static MemoryManagerConfigBuilder builder();

  zelk::ValueMap to_dict() const;  // a fresh copy of the section payload
  const std::string& get_backend_key() const noexcept { return backend_key_; }
  zelk::ValueMap get_backend_options() const;  // a fresh copy of the backend options

 private:
  zelk::ValueMap config_;
  std::string backend_key_;
  zelk::ValueMap backend_options_;
};

// Collects sections and backend options; build() fills the required sections still unset
// from environment variables and yields an independent configuration. It stays writable and
// may build any number of times. Not copyable: its section builders refer back to it.
class MemoryManagerConfigBuilder final : public RootBuilderProtocol {
 public:
  MemoryManagerConfigBuilder();
  MemoryManagerConfigBuilder(const MemoryManagerConfigBuilder&) = delete;
  MemoryManagerConfigBuilder& operator=(const MemoryManagerConfigBuilder&) = delete;

  // Replaces the section with {"provider", "config": a copy of config}. Nothing is checked.
  MemoryManagerConfigBuilder& set_provider_config(std::string_view section,
                                                  std::string_view provider,
                                                  const zelk::ValueMap& config) override;
  // Replaces the option with a copy of value.
  MemoryManagerConfigBuilder& set_backend_option(std::string_view key,
                                                 const zelk::Value& value) override;
  // Merges value into the stored option (a non-mapping stored value is dropped first).
  MemoryManagerConfigBuilder& merge_backend_option(std::string_view key,
                                                   const zelk::ValueMap& value) override;
  // The engine's history database, validated (ValueError when unusable) and stored trimmed
  // under "history_db_path"; ":memory:" keeps it in memory.
  MemoryManagerConfigBuilder& conversation_store_path(std::string_view conversation_store_path);

  // The section payload after filling unset required sections from the environment; the
  // defaults stay in the builder, so later builds read no variable and share their invokers.
  zelk::ValueMap build_config();
  std::shared_ptr<const MemoryManagerConfig> build();

 private:
  void apply_default_sections_from_env();

  zelk::ValueMap config_;
  std::string backend_key_;
  zelk::ValueMap backend_options_;

 public:
  MemoryManagerStoreBuilder memory_store;
  MemoryManagerEmbeddingBuilder embedding;
  MemoryManagerLLMBuilder llm;
  MemoryManagerRerankerBuilder reranker;
  MemoryManagerGuardrailBuilder guardrail;
  MemoryManagerKnowledgeGraphBuilder knowledge_graph;
};

}  // namespace zelk_memory::builder::memory_manager
