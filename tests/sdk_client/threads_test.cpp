// An add on the in-process road with the library's own providers is worked by the caller's
// thread alone: no thread is started, no job reaches the workers, and the background loop of
// host objects is never asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace threads_test {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_inference::Message;
using zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder;
using zelk_memory::memory_manager::MemoryManager;

// The OS name of the background loop that runs host objects' tasks (its name cut to 15 bytes).
constexpr const char* kBackgroundLoop = "zelk-memory-mem";

// The process's threads: id -> name; the background loop's name carries how often it was
// switched in, which stays put while it waits for work.
std::map<std::string, std::string> process_threads() {
  std::map<std::string, std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kBackgroundLoop) {
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);)
        if (line.find("ctxt_switches") != std::string::npos) name += " " + line;
    }
    threads[entry.path().filename().string()] = name;
  }
  return threads;
}

// Counts the jobs handed to the workers while it is installed.
class CountingEnv : public zelk::EnvWrapper {
 public:
  using zelk::EnvWrapper::EnvWrapper;
  void schedule(std::function<void()> work) override {
    ++jobs;
    zelk::EnvWrapper::schedule(std::move(work));
  }
  std::atomic<int> jobs{0};
};

struct ProviderRoad {
  const char* name;
  // Sets the embedder and the chat model of the models server at the given URL.
  std::function<void(MemoryManagerConfigBuilder&, const std::string&)> models;
};

TEST(InProcessThreads, AnAddWithTheLibrarysProvidersRunsOnTheCallersThreadAlone) {
  const ProviderRoad roads[] = {
      {"engine's openai providers", [](MemoryManagerConfigBuilder&, const std::string&) {}},
      {"library's OpenAI invokers",
       [](MemoryManagerConfigBuilder& builder, const std::string& url) {
         auto options = [&](const char* model) {
           return zelk_inference::OpenAIInvokerOptions{.model_name = model, .api_key = "test-key", .base_url = url};
         };
         builder.set_provider_config(
             "llm", "zelk_inference",
             ValueMap{{"lm_invoker", std::make_shared<zelk_inference::OpenAILMInvoker>(options("gpt-4o-mini"))}});
         auto embedding = options("text-embedding-3-small");
         embedding.default_hyperparameters = ValueMap{{"dimensions", 64}};
         builder.set_provider_config(
             "embedding", "zelk_inference",
             ValueMap{{"em_invoker", std::make_shared<zelk_inference::OpenAIEMInvoker>(embedding)}, {"embedding_dims", 64}});
       }},
  };
  for (const ProviderRoad& road : roads) {
    zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
    zelk::testing::OpenAIModelServer models;
    models.set_chat_responder(zelk::testing::OpenAIModelServer::memory_engine_responder());
    MemoryManagerConfigBuilder builder;
    zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
    road.models(builder, models.base_url());
    MemoryManager manager({.config = builder.build()});
    aio::EventLoop loop;
    // The first add builds the engine and sets up its index.
    loop.run_until_complete(manager.add("alice", "tutor", {.messages = std::vector{Message::user("I live in Berlin")}}));
    const std::size_t chats_before = models.requests().size();

    auto env = std::make_shared<CountingEnv>(zelk::current_env());
    zelk::ScopedEnv installed(env);
    const auto before = process_threads();
    auto kept = loop.run_until_complete(
        manager.add("alice", "tutor", {.messages = std::vector{Message::user("I drink green tea every morning")}}));
    const auto after = process_threads();

    EXPECT_EQ(kept.size(), 1u) << road.name;
    EXPECT_GE(models.requests().size(), chats_before + 3) << road.name;  // the model and the embedder were asked
    EXPECT_EQ(env->jobs.load(), 0) << road.name;
    // No thread started or ended, and the background loop (started by an earlier test, if at all)
    // was not woken.
    EXPECT_EQ(after, before) << road.name;
  }
}

}  // namespace threads_test
