#pragma once
// The engine's hook points, one process-wide surface: the provider registries, the embedder
// create operation, the configuration model at its two binding sites, the add and
// metadata-filter operations of both memory classes, the procedural memory type and the
// extraction prompt templates. The library's patches replace and restore them; the engine reads
// them afresh on every use, from any thread.
//
// Every slot holds an immutable declared operation (callable, declared parameters, origin tag);
// "restored exactly" is checked by pointer identity or origin tag.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/configs/base.hpp>
#include <zelk/mem0/memory/options.hpp>
#include <zelk/mem0/utils/factory.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

class MemoryBase;
class Memory;
class AsyncMemory;

template <class Fn>
struct DeclaredOp {
  std::function<Fn> fn;
  Signature signature;  // with the instance parameter "self" where the operation has one
  std::string origin;   // who installed it: "mem0" for the engine's own
};

// One named binding that may be missing (a test hook, or a surface an engine lacks); reading a
// missing one throws the lookup's own error. Thread-safe.
template <class T>
class Binding {
 public:
  enum class Missing { ATTRIBUTE, IMPORT };
  Binding(std::string owner, std::string name, T value, Missing missing = Missing::ATTRIBUTE)
      : owner_(std::move(owner)), name_(std::move(name)), value_(std::move(value)), missing_(missing) {}
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // The bound value; AttributeError "type object '<owner>' has no attribute '<name>'" (or
  // ImportError "cannot import name '<name>' from '<owner>'") while nothing is bound.
  T get() const {
    std::lock_guard lock(mutex_);
    if (!value_) {
      if (missing_ == Missing::IMPORT)
        throw ImportError("cannot import name '" + name_ + "' from '" + owner_ + "'");
      throw AttributeError("type object '" + owner_ + "' has no attribute '" + name_ + "'");
    }
    return value_;
  }
  // Binds `value` (null: nothing) and answers what was bound.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  bool bound() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(value_);
  }

 private:
  std::string owner_;
  std::string name_;
  mutable std::mutex mutex_;
  T value_;
  Missing missing_;
};

template <class Fn>
using Slot = Binding<std::shared_ptr<const DeclaredOp<Fn>>>;

using AsyncAddFn = aio::Task<Json>(std::shared_ptr<AsyncMemory> self, Json messages,
                                   AddOptions options);
using SyncAddFn = Json(std::shared_ptr<Memory> self, Json messages, AddOptions options);
using ProcessMetadataFiltersFn = Json(MemoryBase& self, Json metadata_filters);
// The factory class parameter is not part of the C++ form: a replacement captures the
// operation it replaces.
using EmbedderCreateFn = std::shared_ptr<EmbeddingBase>(const std::string& provider_name,
                                                        const Value& config,
                                                        const Value& vector_config);

class EngineSurface {
 public:
  // The process-wide surface (never destroyed).
  static EngineSurface& instance();

  // The installed engine version (test seam: ScopedInstalledVersion).
  std::string installed_version() const;

  Binding<std::shared_ptr<ClassPathMap>> vector_store_provider_to_class;
  Binding<std::shared_ptr<LlmProviderMap>> llm_provider_to_class;
  Binding<std::shared_ptr<ClassPathMap>> embedder_provider_to_class;
  Slot<EmbedderCreateFn> embedder_create;

  // MemoryConfig bound at "mem0.configs.base" and at "mem0.memory.main"; from_config
  // validates through the second.
  Binding<MemoryConfigClassPtr> configs_base_memory_config;
  Binding<MemoryConfigClassPtr> memory_main_memory_config;

  Slot<SyncAddFn> memory_add;
  Slot<AsyncAddFn> async_memory_add;
  Slot<ProcessMetadataFiltersFn> memory_process_metadata_filters;
  Slot<ProcessMetadataFiltersFn> async_memory_process_metadata_filters;

  // MemoryType.PROCEDURAL's value "procedural_memory".
  Binding<std::shared_ptr<const std::string>> procedural_memory_type;
  // Prompt texts of "mem0.configs.prompts"; a missing one fails with ImportError.
  Binding<std::shared_ptr<const std::string>> user_memory_extraction_template_prompt;
  Binding<std::shared_ptr<const std::string>> user_memory_extraction_prompt;

  // The engine's own operations and models, as bound when the process starts.
  static std::shared_ptr<const DeclaredOp<EmbedderCreateFn>> engine_embedder_create();
  static std::shared_ptr<const DeclaredOp<SyncAddFn>> engine_memory_add();
  static std::shared_ptr<const DeclaredOp<AsyncAddFn>> engine_async_memory_add();
  static std::shared_ptr<const DeclaredOp<ProcessMetadataFiltersFn>> engine_process_metadata_filters();

 private:
  EngineSurface();
};

}  // namespace zelk::mem0
