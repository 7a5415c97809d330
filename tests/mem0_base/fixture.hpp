/*
 * Extends Mem0BaseClient as TestClient, which re-exports protected helpers for the tests and
 * supplies _init_client. Each build counts itself in init_calls, suspends once, then either throws
 * the next queued failure or installs the shared ScriptedRoad and copies project_app_id into
 * app_id. Tests script replies and failures on the ScriptedRoad, drive an operation to completion
 * with run, and compare results by id through ids_of. row and rows build engine memory rows in the
 * id, memory and metadata shape the client reads.
 */
#pragma once
// A Mem0 client over the scripted engine client, with its internal steps opened up for the
// tests, and small helpers to run operations and build engine rows.
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/json.hpp>
#include "clients/mem0/core/mem0_base_client.hpp"
#include <zelk_testing/scripted_road.hpp>

namespace mem0_base_test {

using zelk::Json;
using zelk::testing::ScriptedRoad;
using zelk_core::Chunk;
using zelk_memory::clients::ScopeSet;
using zelk_memory::enums::MemoryScope;
namespace core = zelk_memory::clients::mem0::core;
namespace aio = zelk::aio;

// Scope sets shared across the tests; an empty ScopeSet is a separate value that operations treat
// as asking for their default.
inline const ScopeSet USER_ONLY{MemoryScope::USER};
inline const ScopeSet ASSISTANT_ONLY{MemoryScope::ASSISTANT};
inline const ScopeSet BOTH{MemoryScope::USER, MemoryScope::ASSISTANT};

class TestClient : public core::Mem0BaseClient {
 public:
  explicit TestClient(std::shared_ptr<ScriptedRoad> engine,
                      core::Mem0BaseClientOptions options = {})
      : Mem0BaseClient("TestMem0Client", std::move(options)), engine_(std::move(engine)) {}

  // Errors thrown by the next builds, one per build.
  std::deque<std::exception_ptr> build_failures;
  std::optional<std::string> project_app_id;
  // Counts every build attempt, failed ones included.
  int init_calls = 0;

  bool initialized() const { return initialized_; }
  void set_max_scan_pages(std::int64_t pages) { max_scan_pages_ = pages; }

  using Mem0BaseClient::_add_identifiers;
  using Mem0BaseClient::_backend_rerank_flag;
  using Mem0BaseClient::_build_call_metadata;
  using Mem0BaseClient::_build_filters;
  using Mem0BaseClient::_build_update_payload;
  using Mem0BaseClient::_extract_response_items;
  using Mem0BaseClient::_get_all_memories_in_scope;
  using Mem0BaseClient::_handle_error;
  using Mem0BaseClient::_log_method_start;
  using Mem0BaseClient::_memory_records_from_results;
  using Mem0BaseClient::_prepare_scoped_operation;
  using Mem0BaseClient::_resolve_delete_targets;
  using Mem0BaseClient::BuildUpdatePayloadArgs;
  using Mem0BaseClient::DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE;
  using Mem0BaseClient::DEFAULT_MEMORIES_PAGE_SIZE;
  using Mem0BaseClient::ResolveDeleteTargetsArgs;

 protected:
  aio::Task<void> _init_client() override {
    ++init_calls;
    // Suspend, so that operations started together meet at the build lock.
    co_await aio::sleep(0);
    // Each queued failure is consumed by one build, so two queued failures make the first two
    // builds throw and the third succeed.
    if (!build_failures.empty()) {
      auto failure = build_failures.front();
      build_failures.pop_front();
      std::rethrow_exception(failure);
    }
    set_client(engine_);
    // app_id is set only on a successful build; an unset project_app_id leaves it without a value.
    app_id = project_app_id;
  }

 private:
  std::shared_ptr<ScriptedRoad> engine_;
};

template <class T>
T run(aio::Task<T> task) {
  // Each call drives the task on a fresh event loop, so operations that must overlap are gathered
  // inside one run or placed on a shared loop.
  aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// One engine memory row.
inline Json row(const std::string& id, const std::string& memory, Json metadata = Json::object()) {
  return Json{{"id", id}, {"memory", memory}, {"metadata", std::move(metadata)}};
}

// n rows "<prefix>0" … "<prefix>n-1".
inline std::vector<Json> rows(int n, const std::string& prefix = "m") {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(row(prefix + std::to_string(i), "memory " + std::to_string(i)));
  return out;
}

inline std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& chunk : chunks) out.push_back(chunk.id);
  return out;
}

}  // namespace mem0_base_test
