#pragma once
// The engine running in this process as the road of the in-process client.
//
// The road holds the engine weakly: the client's release of an engine generation (see
// Mem0SDKClient) must not be kept from closing it by the road. Each operation holds the engine
// while it runs; one on a released engine fails with zelk::RuntimeError "Mem0 SDK engine is not
// built". The history store is held strongly: maintenance works on it while the engine runs.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk/mem0/memory/options.hpp>
#include "clients/mem0/port.hpp"
#include "clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"

namespace zelk::mem0 {
class AsyncMemory;
}

namespace zelk_memory::clients::mem0::sdk {

// Where one read names its scope for an engine of `contract`: the tree in the engine's form
// (none for an empty tree), and the identifiers either at its root (a filters-only engine) or
// beside it as the read's named arguments (an older engine, or one whose contract cannot be
// read).
struct EngineReadScope {
  std::optional<zelk::Json> filters;
  Identity beside;
};
EngineReadScope engine_read_scope(zelk::mem0::ReadContract contract, const zelk::Json& filters, Identity who);

class InProcessRoad final : public Road {
 public:
  explicit InProcessRoad(const std::shared_ptr<zelk::mem0::AsyncMemory>& engine);

  // A memory is read back with get. The engine is never asked to rerank (a caller's flag is
  // meant for the reranker outside), and the in-process client sends every update a text itself.
  Caps caps() const override;
  // The engine's add; a lane without metadata sends none, one without instruction lets the
  // engine use its own.
  aio::Task<zelk::JsonAnswer> add_lane(AddLane lane) override;
  // The engine's search and get_all inside the filter tree (turned into the engine's form). The
  // identifiers and the count go where the engine's generation reads them: the identifiers at
  // the root of the tree or as named arguments beside it, the count as "top_k" or "limit". A
  // page is the window of the listing's rows.
  aio::Task<zelk::JsonAnswer> search_memories(Search search) override;
  aio::Task<zelk::JsonAnswer> list_page(ListPage page) override;
  // `limit` listing rows from `offset` on, read straight from the engine's vector store inside
  // `filters` (in the engine's form), formatted as the engine formats its rows. A store that
  // cannot start a listing at an offset is read up to the window's end.
  aio::Task<zelk::Json> list_window(zelk::Json filters, std::int64_t limit, std::int64_t offset);
  // Deletes the targets and answers the ids whose deletion completed: two or more go through the
  // store's bulk delete when the engine offers it, else the engine deletes each id, ten at a
  // time.
  aio::Task<std::set<std::string>> delete_targets(std::vector<SDKDeleteTarget> targets);
  // The engine's update: a stored text that is not a text is sent as its text form.
  aio::Task<zelk::Json> update_memory(Update update) override;
  // The engine's delete of each id, one after another; failures collected as
  // {"errors": [{"id", "error"}]} beside the "deleted" count.
  aio::Task<zelk::Json> delete_memories(std::vector<zelk::Json> memory_ids) override;
  aio::Task<zelk::Json> get_memory(std::string memory_id) override;
  std::shared_ptr<zelk::mem0::SQLiteManager> history_store() const override { return history_; }

 private:
  std::shared_ptr<zelk::mem0::AsyncMemory> engine() const;

  std::weak_ptr<zelk::mem0::AsyncMemory> engine_;
  std::shared_ptr<zelk::mem0::SQLiteManager> history_;
};

}  // namespace zelk_memory::clients::mem0::sdk
