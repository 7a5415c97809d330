#pragma once
// Fixtures of the memory manager tests: a memory client that records its calls and answers
// what the test scripts, an EM invoker with fixed vectors, and a hand-stepped coalescing wait.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/mutex.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_memory/memory_client.hpp>
#include "utils/retrieval.hpp"

namespace manager_test {

namespace aio = zelk::aio;
using zelk_core::Chunk;
using zelk_memory::clients::AddOptions;
using zelk_memory::clients::DeleteByUserQueryOptions;
using zelk_memory::clients::DeleteOptions;
using zelk_memory::clients::ListMemoriesOptions;
using zelk_memory::clients::SearchOptions;
using zelk_memory::clients::UpdateOptions;

inline Chunk chunk(std::string id, std::string content, zelk::Json metadata = zelk::Json::object(),
                   std::optional<double> score = std::nullopt) {
  return Chunk{std::move(id), std::move(content), std::move(metadata), score};
}

// A vector memory as the in-process engine stores it (it carries a "role").
inline Chunk vector_memory(std::string id, std::string content = "text", std::string role = "user") {
  return chunk(std::move(id), std::move(content), zelk::Json{{"role", std::move(role)}});
}

inline std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

// Records every call; answers the scripted lists; raises `failure` from search when set.
class RecordingClient : public zelk_memory::clients::BaseMemoryClient {
 public:
  struct Touch {
    std::vector<std::string> memory_ids;
    std::string retrieved_at;
  };

  std::vector<std::string> calls;
  std::optional<AddOptions> last_add;
  std::optional<SearchOptions> last_search;
  std::optional<ListMemoriesOptions> last_list;
  std::optional<DeleteOptions> last_delete;
  std::optional<DeleteByUserQueryOptions> last_delete_by_query;
  std::optional<UpdateOptions> last_update;
  std::vector<std::string> texts;  // user_id/agent_id, query or memory id, per call

  std::vector<Chunk> add_answer, search_answer, list_answer, delete_answer;
  std::optional<Chunk> update_answer;
  std::function<void()> search_failure;  // called (and expected to throw) by search

  std::vector<Touch> touches;
  // Runs inside every touch; may suspend or throw.
  std::function<aio::Task<void>(const Touch&)> on_touch;

  std::optional<zelk_memory::clients::AwaitableRunner> runner;
  int runner_requests = 0;

  std::optional<zelk_memory::clients::AwaitableRunner> get_retrieval_reranker_awaitable_runner() override {
    ++runner_requests;
    return runner;
  }

  aio::Task<void> touch_retrieved_at(std::vector<std::string> memory_ids, std::string retrieved_at) override {
    touches.push_back({std::move(memory_ids), std::move(retrieved_at)});
    if (on_touch) co_await on_touch(touches.back());
  }

  aio::Task<std::vector<Chunk>> add(std::string user_id, std::string agent_id, AddOptions options) override {
    calls.push_back("add");
    texts.push_back(user_id + "/" + agent_id);
    last_add = std::move(options);
    co_return add_answer;
  }
  aio::Task<std::vector<Chunk>> search(std::string query, SearchOptions options) override {
    calls.push_back("search");
    texts.push_back(query);
    last_search = std::move(options);
    if (search_failure) search_failure();
    co_return search_answer;
  }
  aio::Task<std::vector<Chunk>> list_memories(ListMemoriesOptions options) override {
    calls.push_back("list_memories");
    last_list = std::move(options);
    co_return list_answer;
  }
  aio::Task<std::vector<Chunk>> delete_(DeleteOptions options) override {
    calls.push_back("delete");
    last_delete = std::move(options);
    co_return delete_answer;
  }
  aio::Task<std::vector<Chunk>> delete_by_user_query(std::string query, DeleteByUserQueryOptions options) override {
    calls.push_back("delete_by_user_query");
    texts.push_back(query);
    last_delete_by_query = std::move(options);
    co_return delete_answer;
  }
  aio::Task<std::optional<Chunk>> update(std::string memory_id, UpdateOptions options) override {
    calls.push_back("update");
    texts.push_back(memory_id);
    last_update = std::move(options);
    co_return update_answer;
  }
};

// Embeds each text as the vector the test gave it (unknown texts: `fallback`), recording calls.
class TableEMInvoker : public zelk_inference::BaseEMInvoker {
 public:
  std::map<std::string, zelk_inference::Vector> vectors;
  zelk_inference::Vector fallback{0.0, 0.0, 1.0};
  std::vector<std::vector<std::string>> calls;
  std::vector<zelk_inference::EMInvokeOptions> options_seen;
  std::function<void()> failure;  // called (and expected to throw) by invoke

  std::string type_name() const override { return "TableEMInvoker"; }
  aio::Task<std::vector<zelk_inference::Vector>> invoke(std::vector<std::string> contents,
                                                        zelk_inference::EMInvokeOptions options) override {
    calls.push_back(contents);
    options_seen.push_back(options);
    if (failure) failure();
    std::vector<zelk_inference::Vector> out;
    for (const auto& text : contents) {
      auto it = vectors.find(text);
      out.push_back(it == vectors.end() ? fallback : it->second);
    }
    co_return out;
  }
};

// An EM invoker that has no invoke of its own.
struct PlainEMInvoker : zelk_inference::BaseEMInvoker {
  std::string type_name() const override { return "PlainEMInvoker"; }
};

// Suspends at least once, as a real wait does, then until the gate is open.
inline aio::Task<void> gated_wait(std::shared_ptr<aio::AsyncMutex> gate) {
  co_await aio::sleep(0);
  co_await gate->lock();
  gate->unlock();
}

// Installs a manual environment while alive in which every timed wait (the batcher's coalescing
// wait) records its length and suspends until open() is called; waits after that pass at once.
// Its clocks move only by env().advance().
class ManualDelay {
 public:
  ManualDelay() : env_(std::make_shared<DelayEnv>()), scope_(env_) {}

  // Wakes the waits started so far and lets later ones pass.
  void open() { env_->open(true); }
  // Lets later waits pass; those started so far wait on.
  void let_new_waits_pass() { env_->open(false); }
  // Lengths of the waits started so far, in seconds.
  const std::vector<double>& requested() const { return env_->requested; }
  zelk::ManualEnv& env() const { return *env_; }

 private:
  struct DelayEnv : zelk::ManualEnv {
    std::vector<double> requested;
    bool opened = false;
    std::map<TimerId, std::function<void()>> held;
    TimerId next = 0;

    TimerId call_at(SteadyTime deadline, std::function<void()> fn) override {
      requested.push_back(std::chrono::duration<double>(deadline - monotonic()).count());
      if (opened) {
        fn();
        return 0;
      }
      held.emplace(++next, std::move(fn));
      return next;
    }
    bool cancel_timer(TimerId id) override { return held.erase(id) != 0; }
    void open(bool wake_held) {
      opened = true;
      if (!wake_held) return;
      auto waking = std::exchange(held, {});
      for (auto& [id, fn] : waking) fn();
    }
  };

  std::shared_ptr<DelayEnv> env_;
  zelk::ScopedEnv scope_;
};

// Lets the loop run other ready work for a few turns.
inline aio::Task<void> turns(int count = 10) {
  for (int i = 0; i < count; ++i) co_await aio::sleep(0);
}

// Runs `body` as a coroutine on a fresh loop.
template <class F>
auto run(F body) {
  aio::EventLoop loop;
  return loop.run_until_complete(body());
}

}  // namespace manager_test
