#pragma once
// The in-process delete roads: delete targets captured before anything is removed, the bulk
// road (one vector-store bulk delete, then each acknowledged memory's DELETE history row and
// entity-link clean-up, memory by memory) and the bounded per-identifier road.
//
// A memory counts as deleted on the bulk road only once its vector delete was acknowledged,
// its history row written and its entity links cleaned. Warnings name identifiers, counts and
// error kinds, never memory text or error messages.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/vector_stores/base.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {
class AsyncMemory;
}

namespace zelk_memory::clients::mem0::sdk {

// Raised by the vector store's bulk delete when a batch got no trustworthy answer.
using PartialBulkDeleteError = zelk::mem0::PartialBulkDeleteError;

// What completing one memory's deletion needs, captured from its listing snapshot before the
// memory is removed (it cannot be read afterwards).
class SDKDeleteTarget {
 public:
  // From one snapshot record ("memory_id", "content", "metadata", "created_at", "actor_id",
  // "role", "user_id", "agent_id", "run_id"). ValueError "SDK delete target requires a
  // non-empty memory_id" for a missing, none or blank id; AttributeError for a record that is
  // not a map.
  static SDKDeleteTarget from_memory_record(const zelk::Json& memory_record);

  // {"memory_id", "content", "metadata"}: what the deleted-chunk creator reads.
  zelk::Json to_deleted_memory_record() const;
  // The non-empty "user_id", "agent_id", "run_id", in this order (possibly none of them).
  zelk::Json session_filters() const;

  const std::string memory_id;
  const std::string content;
  const std::optional<std::string> created_at;
  const std::optional<std::string> actor_id;
  const std::optional<std::string> role;
  const std::optional<std::string> user_id;
  const std::optional<std::string> agent_id;
  const std::optional<std::string> run_id;
  const zelk::Json metadata;
};

// None stays none; any other value becomes its text form (an empty text stays empty).
std::optional<std::string> _optional_string(const zelk::Json& value);

// One target per record in first-seen order; records without a usable id and repeated ids are
// skipped. A record that is not a map fails the whole build.
std::vector<SDKDeleteTarget> build_unique_sdk_delete_targets(const std::vector<zelk::Json>& memory_records);

// The engine surfaces the bulk road calls, each true where the engine offers it in the form the
// road calls it.
struct BulkDeleteSurfaces {
  bool delete_many = false;           // the vector store's delete_many(vector_ids)
  bool add_history = false;           // the history store's add_history with the row options
  bool entity_store_removal = false;  // _remove_memory_from_entity_store(memory_id, filters)
};

// What this engine offers: the store's capabilities, a history store, and the engine's own
// entity-link clean-up.
BulkDeleteSurfaces _bulk_delete_surfaces(const zelk::mem0::AsyncMemory& client);

// Whether every surface the bulk road calls is offered. Without delete_many the answer is false
// quietly (an ordinary store); any other gap logs one warning naming the missing surfaces.
bool _supports_sdk_bulk_delete(const BulkDeleteSurfaces& surfaces);

// The bulk road. None: a surface is missing, nothing was written. Otherwise the completed ids
// (possibly none: a failed bulk delete may have applied deletes, so nothing is retried).
zelk::aio::Task<std::optional<std::set<std::string>>> try_bulk_delete_sdk_targets(
    std::shared_ptr<zelk::mem0::AsyncMemory> client, std::vector<SDKDeleteTarget> targets);

// Writes the DELETE history row and cleans the entity links of each acknowledged target, one
// after another; answers the ids whose both steps succeeded.
zelk::aio::Task<std::set<std::string>> _finalize_deleted_targets(std::shared_ptr<zelk::mem0::AsyncMemory> client,
                                                                 std::vector<SDKDeleteTarget> targets,
                                                                 std::set<std::string> primary_deleted_ids);
zelk::aio::Task<std::optional<std::string>> _finalize_deleted_target(std::shared_ptr<zelk::mem0::AsyncMemory> client,
                                                                     SDKDeleteTarget target);

// The per-identifier road: the engine's own delete, ten at a time, batch after batch. Answers
// the ids whose delete ended without an error; a cancelled delete is raised once its batch has
// ended, and no later batch starts.
zelk::aio::Task<std::set<std::string>> _delete_sdk_memory_ids_in_bounded_batches(
    std::shared_ptr<zelk::mem0::AsyncMemory> client, std::vector<std::string> memory_ids);

}  // namespace zelk_memory::clients::mem0::sdk
