#pragma once
// Provider registries and the class loader. A registry maps a provider name to the dotted path
// of a class that load_class resolves (for the LLM: a pair of class path and configuration
// class). Registries are mutable process-wide maps; the library's patches set and restore
// entries while engines are built on other threads.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/mem0/embeddings/base.hpp>
#include <zelk/mem0/llms/base.hpp>
#include <zelk/mem0/vector_stores/base.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

// A text-keyed map whose values may be an explicit none (std::nullopt inside V). Thread-safe.
template <class V>
class ProviderMap {
 public:
  ProviderMap() = default;
  explicit ProviderMap(std::vector<std::pair<std::string, V>> entries, bool read_only = false)
      : entries_(std::move(entries)), read_only_(read_only) {}

  bool is_mutable() const noexcept { return !read_only_; }
  bool contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return find(key) != nullptr;
  }
  // The value under `key`; none when the key is missing.
  std::optional<V> get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const V* v = find(key)) return *v;
    return std::nullopt;
  }
  // TypeError on a read-only map.
  void set(std::string key, V value) {
    check_mutable();
    std::lock_guard lock(mutex_);
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // Answers whether the key was there; TypeError on a read-only map.
  bool erase(std::string_view key) {
    check_mutable();
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.erase(it);
        return true;
      }
    return false;
  }
  std::vector<std::pair<std::string, V>> items() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  const V* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* find(std::string_view key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  void check_mutable() const {
    if (read_only_) throw TypeError("'mappingproxy' object does not support item assignment");
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, V>> entries_;
  bool read_only_ = false;
};

// Class path (vector stores, embedders), or an explicit none.
using ClassPathMap = ProviderMap<std::optional<std::string>>;

struct LlmProviderEntry {
  std::string class_path;
  LlmConfigClassPtr config_class;
};
using LlmProviderMap = ProviderMap<std::optional<LlmProviderEntry>>;

// A constructible class that load_class answers: the constructor of its kind is set.
struct ProviderClass {
  std::string path;
  // Vector store: built from keyword options (the section's config map).
  std::function<std::shared_ptr<VectorStoreBase>(ValueMap)> vector_store;
  // LLM: built from its configuration record.
  std::function<std::shared_ptr<LLMBase>(std::shared_ptr<BaseLlmConfig>)> llm;
  // Embedder: built from its configuration record.
  std::function<std::shared_ptr<EmbeddingBase>(std::shared_ptr<BaseEmbedderConfig>)> embedder;
};
using ProviderClassPtr = std::shared_ptr<const ProviderClass>;

// Registers (or replaces) the class under its dotted path. Thread-safe.
void register_class(ProviderClass cls);
// Removes a registration; answers whether there was one.
bool unregister_class(std::string_view path);
// The class under a dotted path; ImportError "No module named '<module>'" when unknown.
ProviderClassPtr load_class(std::string_view path);

class VectorStoreFactory {
 public:
  // The live registry; AttributeError while a test has removed it.
  static std::shared_ptr<ClassPathMap> provider_to_class();
  // Builds the store of `provider_name` with the section's options as keyword options;
  // ValueError "Unsupported VectorStore provider: <name>" when the entry is missing or none.
  static std::shared_ptr<VectorStoreBase> create(const std::string& provider_name,
                                                 ValueMap config);
};

// The configuration record of an LLM section's config: a record handed in as a runtime object is
// used as it is, a map (or none) is built by `config_class` (TypeError for an unknown key);
// TypeError "Invalid config type: <type>" for anything else.
std::shared_ptr<BaseLlmConfig> llm_config_record(const LlmConfigClass& config_class, const Value& config);

class LlmFactory {
 public:
  static std::shared_ptr<LlmProviderMap> provider_to_class();
  // Builds the entry's configuration class from the section map (TypeError for an unknown
  // key), then the class; ValueError "Unsupported Llm provider: <name>" when the entry is
  // missing or none. A configuration record handed in as a runtime object is used as it is.
  static std::shared_ptr<LLMBase> create(const std::string& provider_name, const Value& config);
};

class EmbedderFactory {
 public:
  static std::shared_ptr<ClassPathMap> provider_to_class();
  // Through the swappable class-level slot EngineSurface::embedder_create.
  static std::shared_ptr<EmbeddingBase> create(const std::string& provider_name,
                                               const Value& config, const Value& vector_config);
  // The engine's own create: BaseEmbedderConfig(**config), then the registered class;
  // ValueError "Unsupported Embedder provider: <name>" when the entry is missing or none.
  static std::shared_ptr<EmbeddingBase> _create(const std::string& provider_name,
                                                const Value& config, const Value& vector_config);
};

}  // namespace zelk::mem0
