#pragma once
// The contract every memory backend fulfils. Code that works on memories takes its client as
// a BaseMemoryClient, so one backend can replace another without changing that code.
//
// Each operation takes its required arguments by position and the rest in an options struct
// whose fields follow the contract's parameter order and defaults:
//   co_await client.search("tea", {.user_id = "u1", .top_k = 5});
// An unset std::optional field is the contract's "none"; `threshold` and `top_k` default to
// 0.3 and 10 and can be set to std::nullopt explicitly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <zelk/aio/task.hpp>
#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/enums.hpp>

namespace zelk_memory::clients {

namespace aio = zelk::aio;

// A set of scopes; iteration order is the enumeration's (USER before ASSISTANT).
using ScopeSet = std::set<enums::MemoryScope>;

// Keyword operands of a listing: one text or a list of texts.
using Keywords = std::variant<std::string, std::vector<std::string>>;

// Runs one awaitable to its end on an event loop or thread that the backend owns and returns
// when it has finished, rethrowing its error. A caller that needs a result writes it from
// inside the awaitable it hands over.
using AwaitableRunner = std::function<void(aio::Task<void>)>;

struct AddOptions {
  std::optional<std::vector<zelk_inference::Message>> messages;
  std::optional<ScopeSet> scopes;  // none or empty: {USER}
  std::optional<zelk::Json> metadata;
  bool infer = true;
  bool is_important = false;
};

struct SearchOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<ScopeSet> scopes;  // none or empty: {USER}
  std::optional<zelk::Json> metadata;
  std::optional<double> threshold = 0.3;
  std::optional<std::int64_t> top_k = 10;
  bool include_important = false;
  bool rerank = false;
};

struct ListMemoriesOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<ScopeSet> scopes;  // none or empty: {USER}
  std::optional<zelk::Json> metadata;
  std::optional<Keywords> keywords;
  std::int64_t page = 1;
  std::int64_t page_size = 100;
};

struct DeleteOptions {
  std::optional<std::vector<std::string>> memory_ids;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<ScopeSet> scopes;  // none or empty: {USER, ASSISTANT}
  std::optional<zelk::Json> metadata;
};

struct DeleteByUserQueryOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<ScopeSet> scopes;  // none or empty: {USER, ASSISTANT}
  std::optional<zelk::Json> metadata;
  std::optional<double> threshold = 0.3;
  std::optional<std::int64_t> top_k = 10;
};

struct UpdateOptions {
  std::optional<std::string> new_content;
  std::optional<zelk::Json> metadata;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<ScopeSet> scopes;  // none or empty: {USER, ASSISTANT}
  std::optional<bool> is_important;
};

// A client held by a shared pointer keeps itself alive while its operations are pending, so
// the owner may drop it with operations still running; implementations hand their frames to
// aio::keep_alive with weak_from_this().lock().
class BaseMemoryClient : public std::enable_shared_from_this<BaseMemoryClient> {
 public:
  virtual ~BaseMemoryClient() = default;

  // The runner on which the retrieval reranker resolves its model calls; none means the
  // caller's event loop is safe for them.
  virtual std::optional<AwaitableRunner> get_retrieval_reranker_awaitable_runner();

  // Records `retrieved_at` (canonical UTC ISO-8601) as the latest retrieval of the memories,
  // where the backend supports it. The default records nothing and gives the loop one turn.
  virtual aio::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids,
                                             std::string retrieved_at);

  // Keeps what is worth remembering of the messages; answers the records created.
  virtual aio::Task<std::vector<zelk_core::Chunk>> add(std::string user_id, std::string agent_id,
                                                       AddOptions options = {}) = 0;

  virtual aio::Task<std::vector<zelk_core::Chunk>> search(std::string query,
                                                          SearchOptions options = {}) = 0;

  // One page of the memories of an identity, optionally narrowed by keywords.
  virtual aio::Task<std::vector<zelk_core::Chunk>> list_memories(
      ListMemoriesOptions options = {}) = 0;

  // Deletes by identifier, or by identity and scope; answers the deleted memories.
  virtual aio::Task<std::vector<zelk_core::Chunk>> delete_(DeleteOptions options = {}) = 0;

  // Deletes what a search for `query` finds; answers the deleted memories.
  virtual aio::Task<std::vector<zelk_core::Chunk>> delete_by_user_query(
      std::string query, DeleteByUserQueryOptions options = {}) = 0;

  // Changes one memory; answers its updated record, or none.
  virtual aio::Task<std::optional<zelk_core::Chunk>> update(std::string memory_id,
                                                            UpdateOptions options = {}) = 0;
};

}  // namespace zelk_memory::clients
