#pragma once
// The vector-store provider contract of the engine. The operations on memories are awaitable and
// run on the caller's event loop (a store that must block hands its blocking part to a worker
// itself); the collection operations are synchronous. Rows come back as OutputData; a count goes
// under the name the store's capabilities give.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/runtime_links.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

// One row a store hands back: the document id, a score (a fixed one where nothing is scored)
// and the stored payload map.
struct OutputData {
  std::string id;
  double score = 0.0;
  Json payload;
};

// A bulk vector delete stopped because one batch got no trustworthy answer.
class PartialBulkDeleteError : public RuntimeError {
 public:
  PartialBulkDeleteError(std::string message, std::set<std::string> successful_ids,
                         std::vector<std::string> ambiguous_ids)
      : RuntimeError(std::move(message)),
        successful_ids_(std::move(successful_ids)),
        ambiguous_ids_(std::move(ambiguous_ids)) {}
  std::string_view kind() const noexcept override { return "PartialBulkDeleteError"; }
  // Acknowledged as deleted by earlier, fully validated batches.
  const std::set<std::string>& successful_ids() const noexcept { return successful_ids_; }
  // Submitted in the failing batch, in request order, without a trustworthy answer.
  const std::vector<std::string>& ambiguous_ids() const noexcept { return ambiguous_ids_; }

 private:
  std::set<std::string> successful_ids_;
  std::vector<std::string> ambiguous_ids_;
};

// The name under which a store's search and list take their count.
enum class CountName { LIMIT, TOP_K };

// What a store offers beyond the base contract. The engine and the library shape their calls
// after it, so a store that answers more than the defaults must override caps().
struct StoreCaps {
  CountName count = CountName::LIMIT;
  bool list_offset = false;  // list takes the start of its window
  bool delete_many = false;
  bool touch_retrieved_at_many = false;
};

class VectorStoreBase : public RuntimeObject, public RuntimeLinks, public aio::CleanupHooks {
 public:
  virtual void create_col(std::string name, std::int64_t vector_size,
                          std::string distance = "cosine") = 0;
  virtual aio::Task<std::vector<OutputData>> insert(std::vector<std::vector<double>> vectors,
                                                    std::optional<std::vector<Json>> payloads,
                                                    std::optional<std::vector<std::string>> ids) = 0;
  // Nearest rows to `vectors`; `limit` or `top_k` (whichever caps().count names) bounds them.
  virtual aio::Task<std::vector<OutputData>> search(std::string query, std::vector<double> vectors,
                                                    std::optional<std::int64_t> limit,
                                                    std::optional<Json> filters,
                                                    std::optional<std::int64_t> top_k) = 0;
  virtual aio::Task<void> delete_(std::string vector_id) = 0;
  virtual aio::Task<void> update(std::string vector_id, std::optional<std::vector<double>> vector,
                                 std::optional<Json> payload) = 0;
  virtual aio::Task<std::optional<OutputData>> get(std::string vector_id) = 0;
  virtual std::vector<std::string> list_cols() = 0;
  virtual void delete_col() = 0;
  virtual Json col_info(std::string name) = 0;
  // One window of one stable order of the filtered rows, as a list holding one list of rows;
  // `offset` counts only where caps().list_offset.
  virtual aio::Task<std::vector<std::vector<OutputData>>> list(std::optional<Json> filters,
                                                               std::optional<std::int64_t> limit,
                                                               std::optional<std::int64_t> offset,
                                                               std::optional<std::int64_t> top_k) = 0;
  virtual void reset() = 0;

  // Optional surfaces that only the library calls. A store that offers one says so in caps();
  // the defaults throw AttributeError.
  //
  // Deletes the ids and answers those acknowledged; PartialBulkDeleteError when a batch got no
  // trustworthy answer.
  virtual aio::Task<std::set<std::string>> delete_many(std::vector<std::string> vector_ids);
  // Writes "retrieved_at" (forward only) and answers the acknowledged ids.
  virtual aio::Task<std::set<std::string>> touch_retrieved_at_many(std::vector<std::string> vector_ids,
                                                                   std::string retrieved_at);

  // The count as "limit", no window start, no optional surface.
  virtual StoreCaps caps() const { return {}; }

  std::string type_name() const override { return "VectorStoreBase"; }
  std::optional<Value> runtime_link(std::string_view name) const override { return std::nullopt; }
  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override {
    return std::nullopt;
  }
};

}  // namespace zelk::mem0
