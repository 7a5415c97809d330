#pragma once
// Shared helpers of the in-process client tests: an engine configuration on the fake vector store
// and the model stand-in, and graph objects with clean-up hooks that record where they ran.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_name.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/runtime_links.hpp>
#include <zelk_inference/message.hpp>
#include "clients/mem0.hpp"
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace sdk_fixture {

namespace aio = zelk::aio;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using zelk_inference::Message;
using zelk_memory::clients::mem0::Mem0SDKClient;

inline constexpr std::string_view kCallbacksAttr = "_zelk_memory_mem0_sdk_cleanup_callbacks";

// What ran, where: "<node>.<action>@<thread>", "main" for the test's own thread.
struct Journal {
  std::thread::id main = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::string> events;

  void record(const std::string& what) {
    const std::string where = std::this_thread::get_id() == main ? "main" : aio::current_thread_name();
    std::lock_guard lock(mutex);
    events.push_back(what + "@" + where);
  }
};

inline aio::HookResult plain_function_hook() { return std::nullopt; }

enum class Hook { none, plain, awaitable, fails, awaitable_fails, plain_function };

class Node : public zelk::RuntimeObject, public zelk::RuntimeLinks, public aio::CleanupHooks {
 public:
  Node(std::string name, std::shared_ptr<Journal> journal = nullptr, std::string type = "Node")
      : name_(std::move(name)), journal_(std::move(journal)), type_(std::move(type)) {}

  std::map<std::string, Value, std::less<>> links;
  std::map<std::string, std::function<void()>, std::less<>> failing_links;
  Hook release = Hook::none;
  Hook close = Hook::none;
  // A wrapper reports the object it forwards to as the owner of its hooks.
  const void* owner = this;

  const std::string& name() const { return name_; }
  std::string type_name() const override { return type_; }

  std::optional<Value> runtime_link(std::string_view name) const override {
    if (auto failing = failing_links.find(name); failing != failing_links.end()) failing->second();
    if (auto link = links.find(name); link != links.end()) return link->second;
    return std::nullopt;
  }

  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override {
    const Hook kind = action == aio::RELEASE_RESOURCES_HOOK ? release : close;
    if (kind == Hook::none) return std::nullopt;
    if (kind == Hook::plain_function) return aio::CleanupHook{nullptr, &plain_function_hook};
    const std::string what = name_ + "." + std::string(action);
    std::shared_ptr<Journal> journal = journal_;
    return aio::CleanupHook{owner, [journal, what, kind]() -> aio::HookResult {
                              if (kind == Hook::fails) throw zelk::ValueError("boom");
                              if (kind == Hook::plain) {
                                if (journal) journal->record(what);
                                return std::nullopt;
                              }
                              return [](std::shared_ptr<Journal> journal, std::string what,
                                        bool fails) -> aio::Task<void> {
                                if (fails) throw zelk::RuntimeError("late boom");
                                if (journal) journal->record(what);
                                co_return;
                              }(journal, what, kind == Hook::awaitable_fails);
                            }};
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::string type_;
};

inline std::shared_ptr<Node> node(std::string name) { return std::make_shared<Node>(std::move(name)); }

inline ValueMap engine_config(const zelk::testing::OpenAIModelServer& models, std::string llm_provider = "openai",
                       ValueMap store = {}) {
  zelk::testing::register_fake_vector_store();
  return ValueMap{
      {"vector_store", ValueMap{{"provider", "fake"}, {"config", std::move(store)}}},
      {"llm", ValueMap{{"provider", std::move(llm_provider)},
                       {"config", ValueMap{{"model", "gpt-4o-mini"},
                                           {"api_key", "test-key"},
                                           {"openai_base_url", models.base_url()}}}}},
      {"embedder", ValueMap{{"provider", "openai"},
                            {"config", ValueMap{{"model", "text-embedding-3-small"},
                                                {"api_key", "test-key"},
                                                {"embedding_dims", 64},
                                                {"openai_base_url", models.base_url()}}}}},
      {"history_db_path", ":memory:"},
  };
}

// Builds the client's engine on `loop` through an add; answers the engine's history store,
// which the engine's release closes.
inline std::shared_ptr<zelk::mem0::SQLiteManager> build_on(aio::EventLoop& loop, Mem0SDKClient& client) {
  auto kept = loop.run_until_complete(
      client.add("u1", "a1", {.messages = std::vector{Message::user("Likes tea")}, .infer = false}));
  EXPECT_EQ(kept.size(), 1u);
  auto engine = client.async_memory();
  if (!engine) throw std::logic_error("no engine was built");
  return engine->db();
}

inline bool released(const std::shared_ptr<zelk::mem0::SQLiteManager>& history) {
  try {
    history->get_history("any");
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace sdk_fixture
