#pragma once
// The in-process memory engine. AsyncMemory extracts facts from a conversation with its LLM,
// decides with the LLM whether each fact adds, updates or deletes a stored memory, keeps the
// memories as vectors in its vector store and writes every change to its SQLite history.
// Memory is the synchronous class; it shares the engine's flows and runs them on a private loop.
//
// The steps run as coroutines on the caller's loop, awaiting the providers there; history rows
// are written inline. Store and history writes are serialised by one write lock per engine. Answers are JSON maps:
// {"results": [row, ...]}; a row carries "id", "memory", "hash", "metadata", "score",
// "created_at", "updated_at" and the identity fields stored with the memory.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/configs/base.hpp>
#include <zelk/mem0/embeddings/base.hpp>
#include <zelk/mem0/llms/base.hpp>
#include <zelk/mem0/memory/options.hpp>
#include <zelk/mem0/memory/storage.hpp>
#include <zelk/mem0/vector_stores/base.hpp>
#include <zelk/runtime_links.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

// The most facts one inferred add considers: each costs an embedding and a store search, and a
// model may answer thousands. Facts past it are dropped with a warning naming how many; the
// update decision is likewise held to one action per fact and per stored neighbour.
inline constexpr std::size_t MAX_FACTS_PER_ADD = 100;

enum class ReadGeneration { V1, V2 };

// Test switches: variants of the engine's published contract that callers must cope with.
struct EngineSwitches {
  // Which search/get_all contracts the engine follows; none: V2 from 2.0.0 on, else V1.
  std::optional<ReadGeneration> read_generation;
  // search/get_all answer a bare list of rows instead of {"results": [...]}.
  bool reads_answer_list = false;
  // get of an unknown id raises ValueError instead of answering null.
  bool get_unknown_raises = false;
  // update answers {"message": "Memory updated successfully!"} instead of the memory.
  bool update_answers_message = false;
  // _remove_memory_from_entity_store answers an awaitable instead of finishing at once.
  bool entity_removal_awaitable = false;
  // The engine publishes its read contract as ReadContract::UNREADABLE.
  bool hide_read_contract = false;
  // Called before each entity-link removal; whatever it throws is the removal's failure.
  std::function<void(const std::string& memory_id)> entity_removal_fault;
};

// Test hook: while one is alive, engines built by from_config without switches of their own
// (as a client builds its engine) get these. Scopes nest; the innermost wins.
class ScopedEngineSwitches {
 public:
  explicit ScopedEngineSwitches(EngineSwitches switches);
  ScopedEngineSwitches(const ScopedEngineSwitches&) = delete;
  ScopedEngineSwitches& operator=(const ScopedEngineSwitches&) = delete;
  ~ScopedEngineSwitches();

 private:
  std::optional<EngineSwitches> previous_;
};

// None -> none; an ISO-8601 text with an offset -> the same instant as UTC text ("+00:00");
// without an offset it is taken as UTC; a text that cannot be read comes back unchanged.
std::optional<std::string> _normalize_iso_timestamp_to_utc(const std::optional<std::string>& v);

namespace detail {
struct EngineState;
}

// The providers an engine works with, built by whoever wires it: from_config builds them through
// the provider registries; a caller holding typed settings builds its own.
struct EngineParts {
  std::shared_ptr<LLMBase> llm;
  std::shared_ptr<EmbeddingBase> embedder;
  std::shared_ptr<VectorStoreBase> vector_store;

  // The section providers of `config` through the registries, in the order LLM, embedder,
  // vector store (each factory's own errors).
  static EngineParts from_registries(const MemoryConfig& config);
};

class MemoryBase : public RuntimeObject,
                   public RuntimeLinks,
                   public aio::CleanupHooks,
                   public std::enable_shared_from_this<MemoryBase> {
 public:
  ~MemoryBase() override;

  const std::shared_ptr<MemoryConfig>& config() const noexcept { return config_; }
  // Test hook: an engine whose configuration object is none.
  void set_config(std::shared_ptr<MemoryConfig> config) { config_ = std::move(config); }
  const std::shared_ptr<LLMBase>& llm() const noexcept { return llm_; }
  const std::shared_ptr<EmbeddingBase>& embedding_model() const noexcept { return embedding_model_; }
  const std::shared_ptr<VectorStoreBase>& vector_store() const noexcept { return vector_store_; }
  const std::shared_ptr<SQLiteManager>& db() const noexcept { return db_; }
  const EngineSwitches& switches() const noexcept { return switches_; }

  // The prompt that the next add's fact extraction uses whole, when set.
  std::optional<std::string> custom_fact_extraction_prompt() const;
  void set_custom_fact_extraction_prompt(std::optional<std::string> prompt);

  // The processed filters for a caller's raw tree, through this class's swappable slot. The
  // engine's own operation answers the tree unchanged.
  Json _process_metadata_filters(Json metadata_filters);

  // Internal (the library's delete road calls it): removes the memory's entity links under the
  // session `filters` (a subset of "user_id", "agent_id", "run_id"), or by memory id alone when
  // `filters` is empty. Answers none, or an awaitable under a test switch; throwing means the
  // links were not removed.
  std::optional<aio::Task<void>> _remove_memory_from_entity_store(std::string memory_id,
                                                                  Json filters);
  // The memory ids linked under a session (ordered identity map), for inspection.
  std::vector<std::string> _entity_store_memory_ids(const Json& session) const;

  std::optional<Value> runtime_link(std::string_view name) const override;
  // "release_resources" and "close": the engine releases its providers and closes its history.
  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override;

  // Engine internals shared by both classes; not part of the contract.
  detail::EngineState& _state() noexcept { return *state_; }

 protected:
  // ValueError when the configuration or a part is missing.
  MemoryBase(std::shared_ptr<MemoryConfig> config, EngineParts parts, EngineSwitches switches);
  // Which class's slots this engine reads.
  virtual bool _is_async() const noexcept = 0;

  std::shared_ptr<MemoryConfig> config_;
  std::shared_ptr<LLMBase> llm_;
  std::shared_ptr<EmbeddingBase> embedding_model_;
  std::shared_ptr<VectorStoreBase> vector_store_;
  std::shared_ptr<SQLiteManager> db_;
  EngineSwitches switches_;
  std::unique_ptr<detail::EngineState> state_;
};

class AsyncMemory : public MemoryBase {
 public:
  // Validates `config` through the MemoryConfig bound at "mem0.memory.main" now, builds the
  // LLM, embedder and vector store through the registries, then the history store. Blocking.
  // Without `switches`: those of the innermost ScopedEngineSwitches, else the defaults.
  static std::shared_ptr<AsyncMemory> from_config(const ValueMap& config);
  static std::shared_ptr<AsyncMemory> from_config(const ValueMap& config, EngineSwitches switches);
  // An engine on a validated configuration and providers built already; opens the history
  // store. The switches are those of the innermost ScopedEngineSwitches, else the defaults.
  static std::shared_ptr<AsyncMemory> create(std::shared_ptr<MemoryConfig> config, EngineParts parts);
  AsyncMemory(std::shared_ptr<MemoryConfig> config, EngineParts parts, EngineSwitches switches = {});

  // Through the class slot EngineSurface::async_memory_add. With `infer`: facts extracted by
  // the LLM, embedded, compared with their stored neighbours and applied as the LLM decides;
  // without: each non-system message stored verbatim. Answers {"results": [row, ...]}, rows
  // with "id", "memory", "event" ("ADD", "UPDATE" with "previous_memory", "DELETE").
  aio::Task<Json> add(Json messages, AddOptions options = {});
  // The contract search and get_all follow, for this engine's release and switches.
  ReadContract read_contract() const noexcept;
  aio::Task<Json> search(std::string query, SearchOptions options = {});
  aio::Task<Json> get_all(GetAllOptions options = {});
  // The memory map, or null for an unknown id (ValueError under a test switch).
  aio::Task<Json> get(std::string memory_id);
  // Re-embeds `data`; keeps identity fields and "created_at"; ValueError for an unknown id or
  // a none or empty `data`. Answers the updated memory.
  aio::Task<Json> update(std::string memory_id, std::optional<std::string> data,
                         std::optional<Json> metadata = std::nullopt);
  // Deletes the vector, writes a DELETE history row and removes the entity links; ValueError
  // for an unknown id. Answers {"message": "Memory deleted successfully!"}.
  aio::Task<Json> delete_(std::string memory_id);
  // The history rows of a memory, oldest first.
  aio::Task<Json> history(std::string memory_id);

  // The engine's own add operation (what EngineSurface::async_memory_add holds by default).
  static aio::Task<Json> _add(std::shared_ptr<AsyncMemory> self, Json messages,
                              AddOptions options);

  std::string type_name() const override { return "AsyncMemory"; }

 protected:
  bool _is_async() const noexcept override { return true; }
};

class Memory : public MemoryBase {
 public:
  static std::shared_ptr<Memory> from_config(const ValueMap& config);
  static std::shared_ptr<Memory> from_config(const ValueMap& config, EngineSwitches switches);
  Memory(std::shared_ptr<MemoryConfig> config, EngineParts parts, EngineSwitches switches = {});

  // Through the class slot EngineSurface::memory_add; blocking (runs the engine's add on a
  // private event loop). Must not be called from an event-loop thread.
  Json add(Json messages, AddOptions options = {});

  // The engine's own add operation (what EngineSurface::memory_add holds by default).
  static Json _add(std::shared_ptr<Memory> self, Json messages, AddOptions options);

  std::string type_name() const override { return "Memory"; }

 protected:
  bool _is_async() const noexcept override { return false; }
};

}  // namespace zelk::mem0
