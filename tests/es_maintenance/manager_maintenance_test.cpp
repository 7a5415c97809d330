// A manager on the in-process road maintains its Elasticsearch store by itself: built in the
// weekly slot (the clock stands there), its scheduler thread runs retention at its first cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/runtime/registration.hpp"
#include "memory_maintenance/runtime/runner.hpp"
#include "memory_maintenance/scheduler.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/time_zone_guard.hpp>

#include "es_maintenance_support.hpp"

namespace {

namespace mm = zelk_memory::memory_maintenance;
using zelk::testing::es_maintenance::EsStore;
using zelk::testing::es_maintenance::memory;

// The library's runner, telling the test when a run has ended.
class ObservedRunner : public mm::MemoryMaintenanceRunner {
 public:
  explicit ObservedRunner(std::shared_ptr<mm::MemoryMaintenanceRunner> runner) : runner_(std::move(runner)) {}
  zelk::aio::Task<bool> run() override {
    bool failures = true;
    try {
      failures = co_await runner_->run();
    } catch (...) {
      ended(true);
      throw;
    }
    ended(failures);
    co_return failures;
  }
  std::string name() const override { return runner_->name(); }

  // Waits (on a signal) for the end of the first run; the bound only keeps a broken test from
  // hanging. Answers whether that run reported failures or raised; none when it did not end.
  std::optional<bool> first_run_failed() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !outcomes_.empty(); })) return std::nullopt;
    return outcomes_.front();
  }

 private:
  void ended(bool failures) {
    {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(failures);
    }
    changed_.notify_all();
  }
  std::shared_ptr<mm::MemoryMaintenanceRunner> runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> outcomes_;
};

TEST(ManagerMaintenanceOnElasticsearch, TheManagersOwnThreadRunsRetentionInTheSlot) {
  zelk::testing::TimeZoneGuard zone{"UTC0"};
  // Saturday 2025-03-08 01:00:05 UTC: the slot is due at the scheduler's first cycle.
  zelk::testing::ManualEnvGuard env{
      zelk::testing::wall_us(zelk::py::DateTime(2025, 3, 8, 1, 0, 5, 0, zelk::py::UTC).timestamp_us())};
  EsStore es;
  zelk::testing::OpenAIModelServer models;
  es.create_memory_index();
  es.put("old", memory("I drank coffee", "alice", "tutor", "2020-01-01T00:00:00Z"));
  es.put("new", memory("I drink tea", "alice", "tutor", "2025-03-01T00:00:00Z"));

  std::shared_ptr<ObservedRunner> observed;
  auto previous = mm::runtime::detail::set_memory_maintenance_runner_factory(
      [&observed](mm::runtime::MemoryMaintenanceRunnerInputs inputs, mm::MemoryMaintenanceSettings settings,
                  mm::runtime::MemoryMaintenanceScannerBuilder scanner_builder) {
        observed = std::make_shared<ObservedRunner>(
            mm::runtime::build_memory_maintenance_runner(std::move(inputs), std::move(settings), std::move(scanner_builder)));
        return observed;
      });
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  zelk::testing::in_process_config(builder, es.server.base_url(), models.base_url());
  auto config = builder.build();
  zelk_memory::memory_manager::MemoryManager manager(
      {.config = config,
       .maintenance_settings = mm::MemoryMaintenanceSettings({.retention_enabled = true, .cron_day = "sat",
                                                              .cron_hour = 1, .retention_days = 30})});
  mm::runtime::detail::set_memory_maintenance_runner_factory(previous);
  ASSERT_TRUE(observed);

  EXPECT_EQ(observed->first_run_failed(), false);
  EXPECT_FALSE(es.server.document(es.collection, "old"));
  EXPECT_TRUE(es.server.document(es.collection, "new"));
  const auto key = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config))->vector_store.scheduler_key;
  EXPECT_FALSE(es.server.document(es.collection + "-zelk-memory-maintenance-lock", *key));  // given back

  zelk::aio::EventLoop loop;
  loop.run_until_complete(manager.aclose());
  EXPECT_FALSE(mm::_registered_memory_maintenance_scheduler(*key));
}

}  // namespace
