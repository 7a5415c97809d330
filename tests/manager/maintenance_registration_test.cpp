// The manager's maintenance registration: taken at construction, given up once by aclose or
// destruction, shared by managers of one store. The clock stands on a Wednesday and every slot is
// on Saturday, so no scheduler thread ever runs maintenance here.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/runtime/registration.hpp"
#include "memory_maintenance/scheduler.hpp"
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/time_zone_guard.hpp>

#include "fixture.hpp"

namespace {

namespace mm = zelk_memory::memory_maintenance;
using Access = zelk::testing::MemoryManagerTestAccess;
using zelk::Value;
using zelk::ValueMap;
using zelk_memory::memory_manager::MemoryManager;

const mm::MemoryMaintenanceSettings kRegisteredSettings({.retention_enabled = true, .cron_day = "sat", .cron_hour = 1});

ValueMap es_config(const std::string& host = "http://127.0.0.1:9") {
  return {{"memory_store", ValueMap{{"provider", "elasticsearch"},
                                    {"config", ValueMap{{"host", host}, {"collection_name", "memories"}}}}}};
}

class ManagerMaintenance : public ::testing::Test {
 protected:
  void TearDown() override { mm::_shutdown_all_memory_maintenance_schedulers(); }

  std::unique_ptr<MemoryManager> manager(ValueMap config, std::optional<mm::MemoryMaintenanceSettings> settings = kRegisteredSettings) {
    return Access::with_client(std::make_shared<manager_test::RecordingClient>(),
                               {.config = Value(std::move(config)), .maintenance_settings = std::move(settings)});
  }
  static int owners(const std::string& key) {
    auto view = mm::_registered_memory_maintenance_scheduler(key);
    return view ? view->ref_count : 0;
  }
  static void aclose(MemoryManager& manager) {
    zelk::aio::EventLoop loop;
    loop.run_until_complete(manager.aclose());
  }

  zelk::testing::TimeZoneGuard zone_{"UTC0"};
  // Wednesday 2025-03-05 12:00 UTC.
  zelk::testing::ManualEnvGuard env_{
      zelk::testing::wall_us(zelk::py::DateTime(2025, 3, 5, 12, 0, 0, 0, zelk::py::UTC).timestamp_us())};
  const std::string key_ = *mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(es_config())))->vector_store.scheduler_key;
};

TEST_F(ManagerMaintenance, OneManagerRegistersAtConstructionAndAcloseReleasesOnce) {
  auto memory = manager(es_config());
  ASSERT_NE(Access::maintenance_finalizer(*memory), nullptr);
  EXPECT_TRUE(Access::maintenance_finalizer(*memory)->alive());
  auto scheduler = mm::_registered_memory_maintenance_scheduler(key_)->scheduler;
  EXPECT_EQ(owners(key_), 1);
  EXPECT_TRUE(scheduler->is_alive());

  aclose(*memory);
  EXPECT_FALSE(Access::maintenance_finalizer(*memory)->alive());
  EXPECT_EQ(owners(key_), 0);
  EXPECT_FALSE(scheduler->is_alive());

  // A registration made since is not given up by a second aclose nor by the destruction.
  auto other = manager(es_config());
  aclose(*memory);
  memory.reset();
  EXPECT_EQ(owners(key_), 1);
}

TEST_F(ManagerMaintenance, TwoManagersOfOneStoreShareItsSchedulerUntilTheLastGoes) {
  auto first = manager(es_config());
  auto second = manager(es_config());
  auto scheduler = mm::_registered_memory_maintenance_scheduler(key_)->scheduler;
  EXPECT_EQ(owners(key_), 2);
  first.reset();  // destruction releases the first registration
  EXPECT_EQ(owners(key_), 1);
  EXPECT_TRUE(scheduler->is_alive());
  aclose(*second);
  EXPECT_EQ(owners(key_), 0);
  EXPECT_FALSE(scheduler->is_alive());
}

TEST_F(ManagerMaintenance, NothingToMaintainKeepsNoHook) {
  EXPECT_EQ(Access::maintenance_finalizer(*manager({})), nullptr);
  EXPECT_EQ(Access::maintenance_finalizer(*manager(es_config(), mm::MemoryMaintenanceSettings())), nullptr);
  EXPECT_EQ(owners(key_), 0);
  auto memory = manager({});
  aclose(*memory);  // aclose without a registration still closes the batcher
  EXPECT_FALSE(Access::batcher_finalizer(*memory).alive());
}

TEST_F(ManagerMaintenance, InvalidMaintenanceVariablesFailTheConstructorOfAManagerWithATarget) {
  zelk::testing::EnvGuard env;
  env.set("MEMORY_DEDUP_ENABLED", "true").set("MEMORY_DEDUP_SIMILARITY_THRESHOLD", "7");
  EXPECT_THROW(manager(es_config(), std::nullopt), zelk::ValidationError);
  EXPECT_EQ(owners(key_), 0);
  EXPECT_NO_THROW(manager({}, std::nullopt));
}

// Says on stderr when its scheduler let it go.
class ReportingRunner : public mm::MemoryMaintenanceRunner {
 public:
  ~ReportingRunner() override { std::fprintf(stderr, "runner released\n"); }
  zelk::aio::Task<bool> run() override { co_return false; }
  std::string name() const override { return "reporting"; }
};

// A manager still alive at exit: the process ends, and the scheduler thread stopped first.
TEST_F(ManagerMaintenance, AManagerAliveAtExitLetsTheProcessEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        mm::runtime::detail::set_memory_maintenance_runner_factory(
            [](auto&&...) { return std::make_shared<ReportingRunner>(); });
        static MemoryManager* alive = manager(es_config()).release();  // never destroyed, still reachable
        (void)alive;
        std::exit(5);
      },
      ::testing::ExitedWithCode(5), "runner released");
}

// The public constructor on the in-process road: registering builds no client and opens no
// connection, to the store or to the models.
TEST_F(ManagerMaintenance, RegistrationOpensNoConnection) {
  zelk::testing::ElasticsearchServer es({.periodic_refresh = false});
  zelk::testing::OpenAIModelServer models;
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
  auto config = builder.build();
  {
    MemoryManager memory({.config = config, .maintenance_settings = kRegisteredSettings});
    const auto key = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config))->vector_store.scheduler_key;
    ASSERT_TRUE(key);
    EXPECT_EQ(owners(*key), 1);
    EXPECT_TRUE(es.requests().empty());
    EXPECT_TRUE(models.requests().empty());
  }
  EXPECT_EQ(owners(key_), 0);
}

}  // namespace
