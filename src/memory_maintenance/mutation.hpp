#pragma once
// How maintenance reports its successful vector-store mutations to another store that mirrors
// memories (the knowledge graph), and the durable retry path for reports that failed.
//
// A maintenance phase reports to a MemoryMaintenanceMutationCoordinator; in a run with a retry
// store, the runtime wraps the coordinator in DurableMemoryMaintenanceMutationCoordinator, which
// hands every result with failed rows to the store's persist operation.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_memory::memory_maintenance {

// Classify external synchronization outcomes for one mutation batch. The rows are those the
// coordinator was given; a row may appear in neither list of its kind (e.g. without identifier).
class MemoryMaintenanceMutationResult {
 public:
  struct Fields {
    std::vector<zelk_core::Chunk> synchronized_updated_memories;  // updated rows now followed
    std::vector<zelk_core::Chunk> failed_updated_memories;        // updated rows needing a retry
    std::vector<zelk_core::Chunk> synchronized_deleted_memories;  // deleted rows now followed
    std::vector<zelk_core::Chunk> failed_deleted_memories;        // deleted rows needing a retry
  };

  MemoryMaintenanceMutationResult() = default;
  explicit MemoryMaintenanceMutationResult(Fields fields) : fields_(std::move(fields)) {}

  const std::vector<zelk_core::Chunk>& synchronized_updated_memories() const noexcept {
    return fields_.synchronized_updated_memories;
  }
  const std::vector<zelk_core::Chunk>& failed_updated_memories() const noexcept {
    return fields_.failed_updated_memories;
  }
  const std::vector<zelk_core::Chunk>& synchronized_deleted_memories() const noexcept {
    return fields_.synchronized_deleted_memories;
  }
  const std::vector<zelk_core::Chunk>& failed_deleted_memories() const noexcept {
    return fields_.failed_deleted_memories;
  }
  bool has_failed_rows() const noexcept {
    return !fields_.failed_updated_memories.empty() || !fields_.failed_deleted_memories.empty();
  }

  friend bool operator==(const MemoryMaintenanceMutationResult& a, const MemoryMaintenanceMutationResult& b) {
    return a.fields_.synchronized_updated_memories == b.fields_.synchronized_updated_memories &&
           a.fields_.failed_updated_memories == b.fields_.failed_updated_memories &&
           a.fields_.synchronized_deleted_memories == b.fields_.synchronized_deleted_memories &&
           a.fields_.failed_deleted_memories == b.fields_.failed_deleted_memories;
  }

 private:
  Fields fields_;
};

inline constexpr std::string_view MEMORY_MAINTENANCE_MUTATION_ACTION_REPLACE = "replace";
inline constexpr std::string_view MEMORY_MAINTENANCE_MUTATION_ACTION_DELETE = "delete";

// One durable external-mutation retry record. The action is not checked here ("replace" for an
// updated row, "delete" for a deleted one); a retry store checks the records it loads.
class MemoryMaintenanceMutationRetry {
 public:
  MemoryMaintenanceMutationRetry(std::string record_id, std::string action, zelk_core::Chunk memory)
      : record_id_(std::move(record_id)), action_(std::move(action)), memory_(std::move(memory)) {}

  const std::string& record_id() const noexcept { return record_id_; }
  const std::string& action() const noexcept { return action_; }
  const zelk_core::Chunk& memory() const noexcept { return memory_; }

  friend bool operator==(const MemoryMaintenanceMutationRetry&, const MemoryMaintenanceMutationRetry&) = default;

 private:
  std::string record_id_;
  std::string action_;
  zelk_core::Chunk memory_;
};

// Persist and replay failed external maintenance mutations.
class MemoryMaintenanceMutationRetryStore {
 public:
  virtual ~MemoryMaintenanceMutationRetryStore() = default;
  // Persist retry-required external mutations: each failed updated row as "replace", each failed
  // deleted row as "delete"; the synchronised lists are not recorded.
  virtual zelk::aio::Task<void> persist_maintenance_mutation_failures(MemoryMaintenanceMutationResult result) = 0;
  // Load one bounded retry batch (at most `limit` pending records).
  virtual zelk::aio::Task<std::vector<MemoryMaintenanceMutationRetry>> load_maintenance_mutation_retries(
      std::int64_t limit) = 0;
  // Remove retry records that have synchronized successfully.
  virtual zelk::aio::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) = 0;
};

// Synchronize successful vector-memory maintenance mutations elsewhere. A row the other store
// fails to follow is reported in the failed list of its kind, not raised.
class MemoryMaintenanceMutationCoordinator {
 public:
  virtual ~MemoryMaintenanceMutationCoordinator() = default;
  virtual zelk::aio::Task<MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      std::vector<zelk_core::Chunk> updated_memories, std::vector<zelk_core::Chunk> deleted_memories) = 0;
};

// Persist failed external mutations without coupling maintenance phases to storage.
class DurableMemoryMaintenanceMutationCoordinator final : public MemoryMaintenanceMutationCoordinator {
 public:
  // Durably records the retry-required rows of one result.
  using PersistFailures = std::function<zelk::aio::Task<void>(MemoryMaintenanceMutationResult)>;

  // zelk::ValueError when `coordinator` is null or `persist_failures` is empty.
  DurableMemoryMaintenanceMutationCoordinator(std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator,
                                              PersistFailures persist_failures);

  // Synchronize mutations and persist only failures for a later retry: the wrapped coordinator's
  // result is answered unchanged, after `persist_failures` was awaited once when it has failed
  // rows. Errors of either step reach the caller.
  zelk::aio::Task<MemoryMaintenanceMutationResult> synchronize_maintenance_mutations(
      std::vector<zelk_core::Chunk> updated_memories, std::vector<zelk_core::Chunk> deleted_memories) override;

 private:
  std::shared_ptr<MemoryMaintenanceMutationCoordinator> coordinator_;
  PersistFailures persist_failures_;
};

}  // namespace zelk_memory::memory_maintenance
