#pragma once
// The engine running in this process as the road of the in-process client.
//
// The road holds the engine weakly: the client's release of an engine generation (see
// Mem0SDKClient) must not be kept from closing it by the road. Each operation holds the engine
// while it runs; one on a released engine fails with zelk::RuntimeError "Mem0 SDK engine is not
// built". The history store is held strongly: maintenance works on it while the engine runs.
#include <memory>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include "clients/mem0/port.hpp"

namespace zelk::mem0 {
class AsyncMemory;
}

namespace zelk_memory::clients::mem0::sdk {

class InProcessRoad final : public Road {
 public:
  explicit InProcessRoad(const std::shared_ptr<zelk::mem0::AsyncMemory>& engine);

  // A memory is read back with get. The engine is never asked to rerank (a caller's flag is
  // meant for the reranker outside), and the in-process client sends every update a text itself.
  Caps caps() const override;
  // The engine's add; a lane without metadata sends none, one without instruction lets the
  // engine use its own.
  aio::Task<zelk::JsonAnswer> add_lane(AddLane lane) override;
  // The engine's search and get_all inside the filter tree (in the engine's form, its scope
  // named inside it); the count goes under the name the engine's generation reads. A page is
  // the window of the listing's rows.
  aio::Task<zelk::JsonAnswer> search_memories(Search search) override;
  aio::Task<zelk::JsonAnswer> list_page(ListPage page) override;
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
