#pragma once
// The memory client that runs the Mem0 engine inside the process.
//
//   Mem0SDKClient client({.config = engine_config, .instruction = "Keep food preferences"});
//
// Construction checks the arguments and cleans the engine configuration for the installed
// engine release; it builds no engine, installs no patch and opens no connection.
//
// The first memory operation builds the engine (zelk::mem0::AsyncMemory) from the cleaned
// configuration on the caller's event loop, handing it the library's own providers as objects,
// and registers its release on that loop: when the loop closes, that engine's
// "release_resources" and "close" hooks run and the engine is dropped; the next operation
// builds a fresh one on its own loop. Every build is its own generation: a loop's clean-up
// releases only the engine built on it, and each engine is released at most once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include "clients/mem0/core/mem0_base_client.hpp"
#include "clients/mem0/sdk/detail/sdk_filters.hpp"
#include "clients/mem0/sdk/mem0_sdk_patches.hpp"

namespace zelk::mem0 {
class AsyncMemory;
}

namespace zelk_memory::clients::mem0::sdk {

namespace aio = zelk::aio;

class InProcessRoad;

// Default row count from which retrieve rows are parsed in worker threads.
inline constexpr std::int64_t DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE = 4;

// Named-only constructor arguments of Mem0SDKClient.
struct Mem0SDKClientOptions {
  // The engine-native configuration (required): root keys such as "version", "vector_store",
  // "embedder", "llm", "history_db_path", plus the library's own engine keys.
  std::optional<zelk::ValueMap> config;
  // Replaces the default extraction instruction; none: the default one.
  std::optional<std::string> instruction;
  int timeout_sec = 30;
  std::int64_t min_payloads_for_parallel_parse = DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
};

class Mem0SDKClient : public core::Mem0BaseClient {
 public:
  // ValueError "config dict must be provided" for a missing or empty configuration, then
  // "min_payloads_for_parallel_parse must be >= 1"; the cleaning's RuntimeError when the
  // installed engine version cannot be read.
  explicit Mem0SDKClient(Mem0SDKClientOptions options);
  ~Mem0SDKClient() override;

  // The engine built now, none before the first operation and after a clean-up.
  std::shared_ptr<zelk::mem0::AsyncMemory> async_memory() const;

  // The process-wide background loop, the same runner on every call: the reranker's model calls
  // run there, beside the engine's own model calls.
  std::optional<AwaitableRunner> get_retrieval_reranker_awaitable_runner() override;

  // One page of the memories of the scopes, read straight from the engine's vector store: a
  // window (page_size rows from (page - 1) * page_size) of the store's order over all scopes
  // at once, filtered by metadata, time window and keywords, then important memories first.
  // Any failure but cancellation is logged and answers an empty list.
  aio::Task<std::vector<zelk_core::Chunk>> list_memories(ListMemoriesOptions options = {}) override;

  // Deletes the memories of the scopes (or the given ids among them) and answers one record
  // per memory whose deletion completed, in listing order. Two or more targets go through
  // the store's bulk delete when it offers one, each acknowledged memory then gets its
  // DELETE history row and loses its entity links; otherwise the engine deletes each id,
  // ten at a time. Any ordinary failure is logged and answers an empty list.
  aio::Task<std::vector<zelk_core::Chunk>> delete_(DeleteOptions options = {}) override;

  // Changes the text, metadata or importance of one memory of the scopes (both by default) and
  // answers it as stored, with metadata "event" = "UPDATE". The engine always gets a text (the
  // new one, or the current one read back) and the complete metadata to keep: the stored one,
  // flattened, with the caller's keys and the importance flags over it. Any ordinary failure is
  // logged and answers none.
  aio::Task<std::optional<zelk_core::Chunk>> update(std::string memory_id, UpdateOptions options = {}) override;

  // Writes the retrieval time into the stored memories through the engine's vector store,
  // when the store offers the bulk touch (no new embedding, no history row); nothing for an
  // empty list or a store without it. Errors reach the caller.
  aio::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                     std::string retrieved_at) override;

  // Internal (the maintenance runtime calls it when its run ends): releases the current
  // engine's resources and drops it; nothing when no engine is built or it was released.
  // Failing hooks are logged and skipped.
  aio::Task<void> _cleanup_runtime_resources();
  // _cleanup_runtime_resources().
  aio::Task<void> close() override { return _cleanup_runtime_resources(); }

  // The configuration as the caller handed it.
  const zelk::ValueMap raw_config;
  // The cleaned configuration the engine is built from. On engine 2.0.0 or newer it carries
  // the caller's instruction as "custom_instructions" when one was given and the cleaned
  // configuration had no such key (a configured value, even an empty one, wins).
  const zelk::ValueMap config;
  // Switches handed to every patch installation.
  const Mem0SDKCompatOptions sdk_compat_options;
  // The providers `config` names, read once: they decide the patch layers and which providers
  // are the library's own.
  const EngineProviders engine_providers;
  const std::int64_t min_payloads_for_parallel_parse;

 protected:
  // Installs the engine patches, builds the engine and registers its release on the running
  // loop. A failed build removes only the patches it installed and re-raises.
  aio::Task<void> _init_client() override;
  // Registers the current engine's release on the running loop, once per engine.
  void _register_runtime_cleanup();

  // ---- update ----

  // The text to send: the new one when not empty, else the engine's current one; not ok when
  // the current one cannot be read.
  aio::Task<std::pair<std::optional<std::string>, bool>> _resolve_update_data_for_sdk(
      std::string memory_id, std::optional<std::string> new_content);
  // Stored metadata (flattened), then the caller's keys, then the importance flags when given.
  zelk::Json _merge_metadata_for_sdk_update(const zelk::Json& existing_memory, const std::optional<zelk::Json>& metadata,
                                            std::optional<bool> is_important) const;
  // The engine's answer when it is the memory (has "id"), else the memory read back; none when
  // the read-back is not a map.
  aio::Task<std::optional<zelk::Json>> _resolve_full_memory_after_sdk_update(std::string memory_id,
                                                                            zelk::Json raw_result);
  aio::Task<std::optional<zelk_core::Chunk>> _chunk_from_sdk_update_result(std::string memory_id,
                                                                          zelk::Json result);

  // ---- add ----

  // One engine add per scope, one after another: the user lane (user and system turns, owned by
  // the human) and the assistant lane (assistant and system turns, stored with user_id = the
  // agent and agent_id = the human). When extraction keeps nothing of the assistant lane, its
  // assistant turns are stored verbatim instead. A failing scope is logged and contributes
  // nothing; the other scope still runs.
  aio::Task<std::vector<zelk::JsonAnswer>> _add_helper(AddHelperArgs args) override;
  // The engine add of one lane: its turns, identity, metadata (an empty map: none), infer, and
  // the instruction only when the client was given one or it differs from the active one.
  mem0::AddLane _sdk_add_lane(enums::MemoryScope scope, const std::string& user_id, const std::string& agent_id,
                              const mem0::AddLane& base, const zelk::Json& call_metadata) const;
  // The verbatim assistant add (no extraction, no instruction); none without assistant turns.
  std::optional<mem0::AddLane> _sdk_assistant_raw_fallback_lane(const std::string& user_id,
                                                                const std::string& agent_id,
                                                                const mem0::AddLane& base,
                                                                const zelk::Json& call_metadata) const;

  // ---- scope filters and read parameters ----

  // The identifiers of one scope's reads, non-empty ones only: USER the human as user and the
  // agent as agent; ASSISTANT swapped, the agent as user and the human as agent.
  static mem0::Identity _scope_read_identity(enums::MemoryScope scope, const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& agent_id);

  struct SdkScopeFiltersArgs {
    enums::MemoryScope scope;
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::optional<zelk::Json> metadata;
    std::optional<std::string> app_id;
  };
  // The tree of one scope, in the library's form (the road turns it into the engine's):
  // {"AND": [identity..., role, source, target, app_id, caller metadata..., time window]}, the
  // role and the caller's keys as "metadata" clauses. A bad time window in `metadata` throws
  // zelk::ValueError.
  zelk::Json _build_sdk_scope_filters(SdkScopeFiltersArgs args) const;
  // {"OR": [created_at part, updated_at part]} with "gte"/"lte" conditions; none without bounds.
  static std::optional<zelk::Json> _build_timestamp_range_filter(
      const std::optional<std::string>& start_time, const std::optional<std::string>& end_time);
  // The engine form of a library filter tree; an absent or empty tree is answered unchanged.
  static std::optional<zelk::Json> _to_sdk_filters(const std::optional<zelk::Json>& filters);

  // ---- reads ----

  // One engine search per scope, all at once; the rows become deduplicated records ordered
  // by descending score. `top_k` bounds each scope's read, not the answer.
  aio::Task<std::vector<zelk_core::Chunk>> _search_by_query(SearchByQueryArgs args) override;
  // Up to 100 important memories per scope through the engine's get_all.
  aio::Task<std::vector<zelk_core::Chunk>> _get_important_memories(
      std::optional<std::string> user_id, std::optional<std::string> agent_id, ScopeSet scopes,
      std::optional<zelk::Json> metadata) override;
  // Runs every scope read at once and joins their rows in the order of `scope_calls`; the
  // first failure propagates.
  static aio::Task<zelk::Json> _gather_scope_items(std::vector<aio::Task<zelk::Json>> scope_calls);

  // Rows → deduplicated records. From min_payloads_for_parallel_parse rows on, an answer long
  // enough to keep several workers busy is parsed on worker threads, in a few batches of rows;
  // shorter ones are parsed inline. A row that cannot become a record is skipped.
  aio::Task<std::vector<zelk_core::Chunk>> _chunks_from_retrieve_payloads_parallel(zelk::Json items);
  // The records of one row, taken apart; an empty list when the row cannot be parsed.
  std::vector<zelk_core::Chunk> _safe_process_retrieve_payload(zelk::Json&& payload) const;

  // Every snapshot record of the scopes, 100 rows a page, until a short page. Errors reach
  // the caller.
  aio::Task<std::vector<zelk::Json>> _get_all_memories_in_scope(
      std::optional<std::string> user_id, std::optional<std::string> agent_id, ScopeSet scopes,
      std::optional<zelk::Json> metadata = std::nullopt) override;
  // One window of listing rows from the engine's vector store, inside a tree in the engine's
  // form. zelk::ValueError when the tree names no scope identifier (nothing is read); store and
  // formatting errors reach the caller.
  aio::Task<zelk::Json> _get_formatted_memories_page(zelk::Json filters_payload, std::int64_t limit,
                                                     std::int64_t offset);

  // Whether the constructor was given an instruction at all (the empty text included).
  const bool has_custom_instruction_;
  // Set once a clean-up of the current engine has started; cleared by the next build.
  bool cleanup_completed_ = false;
  // Set once the current engine's clean-up is registered on an event loop; cleared by the next
  // build.
  bool cleanup_registered_ = false;

 private:
  struct Generation;
  Mem0SDKClient(const Mem0SDKClientOptions& options, std::pair<zelk::ValueMap, Mem0SDKCompatOptions> cleaned);
  aio::Task<void> release(std::shared_ptr<Generation> generation);
  // The road of the engine built now; zelk::RuntimeError "Mem0 SDK engine is not built" when
  // there is none.
  std::shared_ptr<InProcessRoad> road() const;

  // The current engine's generation; a loop's clean-up holds it weakly and releases only it.
  // Operations of several loops read it while one loop's clean-up may release it.
  mutable std::mutex generation_mutex_;
  std::shared_ptr<Generation> generation_;
};

}  // namespace zelk_memory::clients::mem0::sdk
