#pragma once
// The memory client: the contract every memory backend fulfils (BaseMemoryClient and the
// options of its operations), the client of a Mem0 engine reached over HTTP (Mem0Client), and
// the factories through which every memory client is created (build_memory_client,
// build_from_env).
//
//   auto client = zelk_memory::build_memory_client("mem0", {.api_key = "m0-key"});
//   auto found = co_await client->search("tea", {.user_id = "u1", .top_k = 5});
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
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::clients {

namespace aio = zelk::aio;

// A set of scopes; iteration order is the enumeration's (USER before ASSISTANT).
using ScopeSet = std::set<enums::MemoryScope>;

// Keyword operands of a listing: one text or a list of texts.
using Keywords = std::variant<std::string, std::vector<std::string>>;

// The history store of an engine a client runs in this process; opaque to callers.
struct EngineHistoryStore;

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
// the owner may drop it with operations still running; each operation of an implementation
// holds weak_from_this().lock() from its call on.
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

  // Releases what the client holds for its backend (a built engine and its connections) when an
  // owner that held it for a while lets it go; the client stays usable and builds afresh on its
  // next operation. The default holds nothing and does nothing.
  virtual aio::Task<void> close();

  // The history store of an engine this client runs in this process, on which history
  // retention works; an engine built lazily is built first. None by default.
  virtual aio::Task<std::shared_ptr<EngineHistoryStore>> engine_history_store();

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

namespace zelk_memory::clients::mem0::http {

// Named-only constructor arguments of Mem0Client.
struct Mem0ClientOptions {
  // Handed to the engine client unchanged; an empty key falls back to MEM0_API_KEY there.
  std::string api_key;
  // Custom instructions of every add; none or empty: the library's default instruction.
  std::optional<std::string> instruction;
  // Time limit of the project lookup, in seconds.
  int timeout_sec = 30;
  // Address of a self-hosted server; none or empty: the hosted platform.
  std::optional<std::string> host;
};

namespace detail {
struct Mem0ClientAccess;
}

// The memory client of a Mem0 engine reached over HTTP: the hosted Mem0 platform, or a
// self-hosted Mem0 server when a host is given.
//
//   Mem0Client client({.api_key = "m0-key"});                                 // platform
//   Mem0Client local({.api_key = "key", .host = "http://127.0.0.1:8888"});    // self-hosted
//   auto kept = co_await client.add("u1", "a1", {.messages = conversation});
//
// It builds the engine client on first use, looks up the application identifier from the
// platform project (within timeout_sec seconds; a failed lookup only logs a warning), and
// completes the text of an update that brings no new content when the engine needs it (a
// self-hosted server). Builds nothing and contacts nothing when constructed.
class Mem0Client final : public BaseMemoryClient {
 public:
  explicit Mem0Client(Mem0ClientOptions options);
  ~Mem0Client() override;

  const std::string api_key;
  const std::optional<std::string> host;

  std::optional<AwaitableRunner> get_retrieval_reranker_awaitable_runner() override;
  aio::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids, std::string retrieved_at) override;
  aio::Task<std::shared_ptr<EngineHistoryStore>> engine_history_store() override;
  aio::Task<std::vector<zelk_core::Chunk>> add(std::string user_id, std::string agent_id,
                                               AddOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> search(std::string query, SearchOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> list_memories(ListMemoriesOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> delete_(DeleteOptions options = {}) override;
  aio::Task<std::vector<zelk_core::Chunk>> delete_by_user_query(std::string query,
                                                                DeleteByUserQueryOptions options = {}) override;
  aio::Task<std::optional<zelk_core::Chunk>> update(std::string memory_id, UpdateOptions options = {}) override;

 private:
  friend struct detail::Mem0ClientAccess;

  // The engine-facing client that does the work; its operations keep it alive on their own.
  std::shared_ptr<BaseMemoryClient> impl_;
};

}  // namespace zelk_memory::clients::mem0::http

// The factories through which every memory client is created.
//
//   auto client = build_from_env();                         // MEM0_API_KEY, MEMORY_PROVIDER…
//   auto local = build_from_env({.config = config_builder.build()});   // in-process engine
//   auto hosted = build_memory_client("mem0", {.api_key = "m0-key"});
//
// Both return a ready client without contacting anything (clients connect on their first
// operation), raise every failure at once, and read the environment anew at every call.

namespace zelk_memory::builder {

using backends::MemoryConfigInput;

// The client of a registered provider, looked up by its lower-cased text (not trimmed), built
// with `options` unchanged. ValueError "Unknown provider '<provider as given>'. Valid:
// [<MemoryProviderType.MEM0: 'mem0'>]" for any other provider.
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(
    std::string_view provider, clients::mem0::http::Mem0ClientOptions options);
std::shared_ptr<clients::BaseMemoryClient> build_memory_client(
    enums::MemoryProviderType provider, clients::mem0::http::Mem0ClientOptions options);

// Arguments of build_from_env, in its parameter order; each defaults to none.
struct BuildFromEnvOptions {
  // API key of the Mem0 platform or server; none: MEM0_API_KEY.
  std::optional<std::string> api_key;
  // Custom extraction instruction, handed to the client unchanged.
  std::optional<std::string> instruction;
  // Address of a self-hosted Mem0 server; none: the hosted platform.
  std::optional<std::string> host;
  // A configuration object or a non-empty mapping selects the in-process engine.
  MemoryConfigInput config;
};

// With a configuration (a configuration object, or any value but none and an empty mapping):
// the backend resolver's client, built with `instruction` and the TIMEOUT_SEC time limit;
// api_key and host are not used. Otherwise a Mem0Client: provider MEMORY_PROVIDER (lower-cased;
// only "mem0" is accepted), time limit TIMEOUT_SEC, API key the argument or else MEM0_API_KEY
// (RuntimeError "Missing API key for mem0. Set MEM0_API_KEY (preferred)." when neither is set).
// TIMEOUT_SEC unset or empty means 30; a set value that is not a decimal integer is a
// ValueError on either road.
std::shared_ptr<clients::BaseMemoryClient> build_from_env(BuildFromEnvOptions options = {});

}  // namespace zelk_memory::builder
