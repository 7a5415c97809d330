// Two processes whose managers have the same configuration register the same store and both reach
// its weekly slot: the store's lease lets only one of them maintain it. The other process's run
// comes while the first one is in the middle of its dedupe, finds the lease taken, and ends
// without failures, so its slot is done too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/scheduler.hpp"
#include "memory_maintenance/runtime/registration.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/time_zone_guard.hpp>

#include "es_maintenance_support.hpp"

namespace {

namespace mm = zelk_memory::memory_maintenance;
using zelk::Json;
using zelk::testing::HttpRequest;
using zelk::testing::HttpResponse;
using zelk::testing::es_maintenance::ChildProcess;
using zelk_memory::memory_manager::MemoryManager;

constexpr std::size_t kDims = 64;
constexpr const char* kStoreUrlVariable = "ZELK_TWO_PROCESS_STORE_URL";
constexpr const char* kModelsUrlVariable = "ZELK_TWO_PROCESS_MODELS_URL";

// An embedding endpoint with the model stand-in's embeddings that, once armed, first runs `hold`
// inside the next request: the test's way to act while a run waits for an embedding.
class HoldingEmbeddings {
 public:
  std::string base_url() const { return server_.base_url() + "/v1"; }
  void arm(std::function<void()> hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
  }

 private:
  HttpResponse answer(const HttpRequest& request) {
    std::function<void()> hold;
    {
      std::lock_guard lock(mutex_);
      hold.swap(hold_);
    }
    if (hold) hold();
    const Json body = Json::parse(request.body);
    std::vector<std::string> texts;
    if (body.at("input").is_string()) {
      texts.push_back(body.at("input").get<std::string>());
    } else {
      for (const auto& text : body.at("input")) texts.push_back(text.get<std::string>());
    }
    Json data = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      data.push_back({{"object", "embedding"},
                      {"index", i},
                      {"embedding", zelk::testing::OpenAIModelServer::embedding_of(texts[i], kDims)}});
    }
    return HttpResponse::json({{"object", "list"},
                               {"data", data},
                               {"model", body.at("model")},
                               {"usage", {{"prompt_tokens", 0}, {"total_tokens", 0}}}});
  }

  std::mutex mutex_;
  std::function<void()> hold_;
  zelk::testing::HttpServer server_{[this](const HttpRequest& request) { return answer(request); }};
};

std::shared_ptr<const zelk_memory::builder::memory_manager::MemoryManagerConfig> config(const std::string& store_url,
                                                                                        const std::string& models_url) {
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  zelk::testing::in_process_config(builder, store_url, models_url);
  return builder.build();
}

// Slot: Saturday 01:00 in a UTC server zone. The clock stands on the Wednesday before, so the
// scheduler threads never find the slot due by themselves: each process steps its scheduler's
// cycle to the slot.
const mm::MemoryMaintenanceSettings kSettings({.dedupe_enabled = true, .cron_day = "sat", .cron_hour = 1,
                                               .lookback_days = 0});
const zelk::py::DateTime kInTheSlot(2025, 3, 8, 1, 0, 30, 0, zelk::py::UTC);

class TwoProcesses : public ::testing::Test {
 protected:
  void TearDown() override { mm::_shutdown_all_memory_maintenance_schedulers(); }

  // Steps the scheduler of `config`'s store to the slot; true when its runner ran to an end.
  static bool run_the_slot(const std::shared_ptr<const zelk_memory::builder::memory_manager::MemoryManagerConfig>& config) {
    const auto key = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config))->vector_store.scheduler_key;
    auto view = mm::_registered_memory_maintenance_scheduler(*key);
    if (!view) return false;
    zelk::aio::EventLoop loop;
    return view->scheduler->run_due_cycle(loop, kInTheSlot);
  }

  zelk::testing::TimeZoneGuard zone_{"UTC0"};
  zelk::testing::ManualEnvGuard env_{
      zelk::testing::wall_us(zelk::py::DateTime(2025, 3, 5, 12, 0, 0, 0, zelk::py::UTC).timestamp_us())};
};

// The other process: a manager with the same configuration, and its scheduler stepped to the slot.
TEST_F(TwoProcesses, ChildRunsTheSlot) {
  const char* store_url = std::getenv(kStoreUrlVariable);
  const char* models_url = std::getenv(kModelsUrlVariable);
  if (store_url == nullptr || models_url == nullptr) GTEST_SKIP() << "runs only as the child of TwoProcesses.OnlyOneRunsTheSlot";
  zelk::testing::LogCapture capture;
  auto shared = config(store_url, models_url);
  MemoryManager memory({.config = shared, .maintenance_settings = kSettings});
  const bool ran = run_the_slot(shared);
  const auto key = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(shared))->vector_store.scheduler_key;
  std::printf("SLOT:%s\n", ran ? "ran" : "not-run");
  std::printf("LEASE:%s\n",
              capture.contains("INFO", "memory_maintenance_lease_unavailable scheduler_key=" + *key) ? "unavailable" : "taken");
  std::printf("PARTIAL:%s\n", capture.messages("WARNING").empty() ? "no" : "yes");
  std::fflush(stdout);
}

TEST_F(TwoProcesses, OnlyOneRunsTheSlot) {
  zelk::testing::es_maintenance::EsStore es;
  HoldingEmbeddings models;
  auto shared = config(es.server.base_url(), models.base_url());
  MemoryManager memory({.config = shared, .maintenance_settings = kSettings});
  {
    zelk::aio::EventLoop loop;
    loop.run_until_complete(memory.add(
        "alice", "tutor",
        {.messages = std::vector{zelk_inference::Message::user("I drink green tea"),
                                 zelk_inference::Message::user("i drink GREEN tea"),
                                 zelk_inference::Message::user("I live in Berlin")},
         .infer = false}));
  }
  es.server.refresh_all();
  ASSERT_EQ(es.server.document_count(es.collection), 3u);

  // The first embedding of this process's run is its dedupe's first search: the other process
  // runs its slot meanwhile, while this run holds the lease.
  std::string child_slot, child_lease, child_partial;
  int child_status = -1;
  models.arm([&] {
    ChildProcess child("TwoProcesses.ChildRunsTheSlot", {std::string(kStoreUrlVariable) + "=" + es.server.base_url(),
                                                         std::string(kModelsUrlVariable) + "=" + models.base_url()});
    child_slot = child.next("SLOT:");
    child_lease = child.next("LEASE:");
    child_partial = child.next("PARTIAL:");
    child_status = child.wait();
  });
  zelk::testing::LogCapture capture;
  EXPECT_TRUE(run_the_slot(shared));

  EXPECT_EQ(child_status, 0);
  EXPECT_EQ(child_slot, "ran");  // its run ended without failures: its slot is done too
  EXPECT_EQ(child_lease, "unavailable");
  EXPECT_EQ(child_partial, "no");
  // This process did the work: the two equal memories were merged, and it gave the lease back.
  EXPECT_TRUE(capture.messages("WARNING").empty());
  es.server.refresh_all();
  EXPECT_EQ(es.server.document_count(es.collection), 2u);
  const auto key = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(shared))->vector_store.scheduler_key;
  EXPECT_FALSE(es.server.document(es.collection + "-zelk-memory-maintenance-lock", *key));
}

}  // namespace
