#pragma once
// An in-memory vector store for engine tests, registered with the engine's registries as the
// provider "fake" (class path "zelk_testing.FakeVectorStore").
//
//   zelk::testing::register_fake_vector_store();
//   auto engine = zelk::mem0::AsyncMemory::from_config(
//       {{"vector_store", zelk::ValueMap{{"provider", "fake"}}}, ...});
//   auto& store = zelk::testing::FakeVectorStore::of(*engine);
//
// Scores are (1 + cosine) / 2. Filters read the engine's dialect: "AND"/"OR"/"NOT" lists (and
// "$or"/"$not"), equality on any payload key, {"gte"/"lte"/"gt"/"lt"} on times and numbers,
// {"in"}, {"ne"}, and on "keywords" {"icontains"}/{"in"} against the memory text. Listing
// orders by latest update, then latest creation. Options: "declare_top_k" (bool: search and
// list take their count as "top_k" instead of "limit"), "declare_offset" (bool, default true:
// list takes "offset"), "ignore_offset" (bool: list says it takes "offset" but always answers the
// first window, as a careless store might), "bulk" (bool: offers delete_many and
// touch_retrieved_at_many), "collection_name".
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/mem0/memory/main.hpp>
#include <zelk/mem0/vector_stores/base.hpp>

namespace zelk::testing {

namespace aio = zelk::aio;

class FakeVectorStore : public zelk::mem0::VectorStoreBase {
 public:
  explicit FakeVectorStore(zelk::ValueMap options = {});

  // The fake store of an engine built with the provider "fake".
  static FakeVectorStore& of(zelk::mem0::MemoryBase& engine);

  void create_col(std::string name, std::int64_t vector_size, std::string distance) override;
  aio::Task<std::vector<zelk::mem0::OutputData>> insert(std::vector<std::vector<double>> vectors,
                                                        std::optional<std::vector<zelk::Json>> payloads,
                                                        std::optional<std::vector<std::string>> ids) override;
  aio::Task<std::vector<zelk::mem0::OutputData>> search(std::string query, std::vector<double> vectors,
                                                        std::optional<std::int64_t> limit,
                                                        std::optional<zelk::Json> filters,
                                                        std::optional<std::int64_t> top_k) override;
  aio::Task<void> delete_(std::string vector_id) override;
  aio::Task<void> update(std::string vector_id, std::optional<std::vector<double>> vector,
                         std::optional<zelk::Json> payload) override;
  aio::Task<std::optional<zelk::mem0::OutputData>> get(std::string vector_id) override;
  std::vector<std::string> list_cols() override;
  void delete_col() override;
  zelk::Json col_info(std::string name) override;
  aio::Task<std::vector<std::vector<zelk::mem0::OutputData>>> list(std::optional<zelk::Json> filters,
                                                                   std::optional<std::int64_t> limit,
                                                                   std::optional<std::int64_t> offset,
                                                                   std::optional<std::int64_t> top_k) override;
  void reset() override;
  aio::Task<std::set<std::string>> delete_many(std::vector<std::string> vector_ids) override;
  aio::Task<std::set<std::string>> touch_retrieved_at_many(std::vector<std::string> vector_ids,
                                                           std::string retrieved_at) override;

  zelk::mem0::StoreCaps caps() const override;
  std::string type_name() const override { return "FakeVectorStore"; }
  // "client" answers what set_client_link put there (a store client with its own resources).
  std::optional<zelk::Value> runtime_link(std::string_view name) const override;
  void set_client_link(zelk::Value client);

  // Every call, in order: {"op", and its arguments}.
  std::vector<zelk::Json> calls() const;
  // The stored payloads by id.
  std::map<std::string, zelk::Json> payloads() const;
  // Runs before each operation with its name; what it throws is that operation's failure.
  void set_fault(std::function<void(const std::string& op)> fault);
  // Awaited before each awaitable operation, after the fault: lets a test hold an operation
  // in flight on the caller's loop.
  void set_gate(std::function<aio::Task<void>(std::string op)> gate);
  // Whether a payload matches a filter tree of the engine's dialect.
  static bool matches(const zelk::Json& payload, const zelk::Json& filters);

 private:
  struct Row {
    std::string id;
    std::vector<double> vector;
    zelk::Json payload;
  };
  void enter(const std::string& op, zelk::Json args);
  aio::Task<void> enter_async(std::string op, zelk::Json args);

  mutable std::mutex mutex_;
  std::vector<Row> rows_;
  std::vector<zelk::Json> calls_;
  std::function<void(const std::string&)> fault_;
  std::function<aio::Task<void>(std::string)> gate_;
  bool declare_top_k_ = false;
  bool declare_offset_ = true;
  bool ignore_offset_ = false;
  bool bulk_ = false;
  std::optional<zelk::Value> client_link_;
  std::string collection_name_ = "mem0";
};

// Registers the class and the registry entry "fake" (idempotent).
void register_fake_vector_store();

}  // namespace zelk::testing
