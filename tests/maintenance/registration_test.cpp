// Registration of the maintenance targets of a memory configuration with the process-wide
// schedulers, and their release. Runners are recorded, not run: the clock stands on a Wednesday
// and every slot is on Saturday, so no scheduler thread ever calls one.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/runtime/registration.hpp"
#include "memory_maintenance/sqlite_history.hpp"
#include "memory_maintenance/store/elasticsearch.hpp"
#include "memory_maintenance/store/factory.hpp"
#include "memory_maintenance/store/identity.hpp"
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::memory_maintenance::runtime {
namespace {

using builder::memory_manager::MemoryManagerConfig;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using Keys = MemoryMaintenanceSchedulerKeys;

// Enabled settings with a Saturday slot, so registration creates schedulers. Tests compare
// recorded and registered settings against this value by equality. The sharing test passes
// different settings on its second registration to show that the first registration's settings are
// the ones kept.
const MemoryMaintenanceSettings kSettings({.retention_enabled = true, .cron_day = "sat", .cron_hour = 1});

// A bare runtime object to place inside configurations. The snapshot test compares it by pointer
// to show that copies keep referring to the very same instance.
class Invoker : public zelk::RuntimeObject {
 public:
  std::string type_name() const override { return "Invoker"; }
};

// Builds the {provider, config} shape used by every store, embedding and llm section in these
// tests.
ValueMap section(std::string provider, ValueMap config) {
  return {{"provider", std::move(provider)}, {"config", std::move(config)}};
}
// Elasticsearch section whose collection name defaults to "memories". The snapshot test later
// changes the caller's copy to "changed" and expects the scanner to still see "memories".
ValueMap es_section(std::string collection = "memories") {
  return section("elasticsearch", {{"host", "http://127.0.0.1:9"}, {"collection_name", std::move(collection)}});
}

// Expected vector key, derived through the same resolve-and-read path that registration uses
// rather than hard-coded. It dereferences both the read result and its key, so it is only meant
// for configurations that carry a vector store section.
std::string vector_key(const ValueMap& config) {
  return *read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config)))->vector_store.scheduler_key;
}

// What the registration handed to the runner factory, per target.
struct Built {
  // Everything the registration passed for one target; api_key, instruction and host are checked
  // against what the caller gave.
  MemoryMaintenanceRunnerInputs inputs;
  MemoryMaintenanceSettings settings;
  // Callable only for vector targets; history-only targets receive an empty builder, which the
  // target test checks through its bool conversion.
  MemoryMaintenanceScannerBuilder scanner_builder;
  // The exact pointer returned to the registration, compared with the runner the registry holds to
  // show the factory's runner is the one scheduled.
  std::shared_ptr<MemoryMaintenanceRunner> runner;
};

class Registration : public ::testing::Test {
 protected:
  // Replaces the process-wide runner factory with one that records its arguments and returns a
  // runner whose body just yields false. The previous factory is kept so TearDown can put it back.
  void SetUp() override {
    previous_ = detail::set_memory_maintenance_runner_factory(
        [this](MemoryMaintenanceRunnerInputs inputs, MemoryMaintenanceSettings settings,
               MemoryMaintenanceScannerBuilder scanner_builder) -> std::shared_ptr<MemoryMaintenanceRunner> {
          auto runner = std::make_shared<FunctionMemoryMaintenanceRunner>(
              "recorded", []() -> zelk::aio::Task<bool> { co_return false; });
          // built_ and built() share this mutex, so every read through built() takes a consistent
          // copy of the records.
          std::lock_guard lock(mutex_);
          built_.push_back({std::move(inputs), std::move(settings), std::move(scanner_builder), runner});
          return runner;
        });
  }
  // Stops every scheduler still registered, including any left by a test that failed midway,
  // before restoring the factory. This keeps owner counts from leaking into the next test.
  void TearDown() override {
    _shutdown_all_memory_maintenance_schedulers();
    detail::set_memory_maintenance_runner_factory(previous_);
  }

  // Returns a copy, so expressions such as built()[0].scanner_builder() act on a temporary that
  // holds the same builder.
  std::vector<Built> built() {
    std::lock_guard lock(mutex_);
    return built_;
  }
  // The runner the registry runs for `key`, or null.
  static std::shared_ptr<MemoryMaintenanceRunner> running(const std::string& key) {
    auto view = _registered_memory_maintenance_scheduler(key);
    // A missing registry entry answers null, so EXPECT_FALSE(running(key)) means that no scheduler
    // is registered under that key.
    return view ? view->scheduler->runner() : nullptr;
  }
  // The registry's owner count for `key`: each successful registration of the key adds one, each
  // release removes one, and a missing entry reads as 0.
  static int owners(const std::string& key) {
    auto view = _registered_memory_maintenance_scheduler(key);
    return view ? view->ref_count : 0;
  }

  // Members are built in declaration order, so the process zone is UTC before the manual clock
  // below is set. With every slot on Saturday, nothing fires during a test.
  zelk::testing::TimeZoneGuard zone_{"UTC0"};
  // Wednesday 2025-03-05 12:00 UTC.
  zelk::testing::ManualEnvGuard env_{
      zelk::testing::wall_us(zelk::py::DateTime(2025, 3, 5, 12, 0, 0, 0, zelk::py::UTC).timestamp_us())};
  // Guards built_ against the factory lambda writing while built() reads.
  std::mutex mutex_;
  std::vector<Built> built_;
  // The factory that was installed before SetUp, restored in TearDown.
  detail::MemoryMaintenanceRunnerFactory previous_;
};

// ---- targets ------------------------------------------------------------------------------------

struct TargetCase {
  std::string name;
  ValueMap config;
  std::vector<std::string> keys;  // expected, in order
  bool answered_as_list;          // the tuple form rather than one text
};

// Keys are answered vector first, then history. An in-memory history path, a blank history path
// and a non-Elasticsearch store each add no key.
TEST_F(Registration, EachTargetOfAConfigurationGetsOneRunnerAndItsKeyIsAnswered) {
  const std::string history = "/tmp/zelk-registration-test/history.db";
  // History keys depend only on the path, so the same path always yields the same key. Two cases
  // below share it.
  const std::string sqlite_key = build_sqlite_history_scheduler_key(history);
  // A "memory_store" section and an engine-native "vector_store" section of the same Elasticsearch
  // settings resolve to this one key.
  const std::string es_key = vector_key({{"memory_store", es_section()}});
  const std::vector<TargetCase> cases = {
      {"elasticsearch, in-memory history", {{"memory_store", es_section()}, {"history_db_path", ":memory:"}}, {es_key}, false},
      {"engine-native elasticsearch", {{"vector_store", es_section()}}, {es_key}, false},
      {"another store, persistent history",
       {{"vector_store", section("qdrant", {{"host", "q"}})}, {"history_db_path", history}}, {sqlite_key}, false},
      {"elasticsearch, persistent history", {{"memory_store", es_section()}, {"history_db_path", history}},
       {es_key, sqlite_key}, true},
      {"neither", {{"vector_store", section("qdrant", {{"host", "q"}})}, {"history_db_path", "  "}}, {}, false},
  };
  // Each case releases what it registered before the next case begins, so the owner count for
  // es_key is 1 again in every iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's records so indexes line up with c.keys.
    built_.clear();
    // Keys is a variant: monostate for no key, a string for exactly one key, and a vector of
    // strings for two or more.
    const Keys answer = register_memory_maintenance_scheduler(
        {.api_key = "k", .instruction = "i", .host = "h", .config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(c.config))), .settings = kSettings});
    EXPECT_EQ(memory_maintenance_scheduler_key_list(answer), c.keys);
    if (c.keys.size() == 1) EXPECT_TRUE(std::holds_alternative<std::string>(answer));
    EXPECT_EQ(std::holds_alternative<std::vector<std::string>>(answer), c.answered_as_list);
    if (c.keys.empty()) EXPECT_TRUE(std::holds_alternative<std::monostate>(answer));

    const auto runners = built();
    ASSERT_EQ(runners.size(), c.keys.size());
    for (std::size_t i = 0; i < runners.size(); ++i) {
      const auto& inputs = runners[i].inputs;
      // A target counts as the vector one exactly when its key is es_key. Only vector targets get
      // a vector key and a scanner builder; only history targets get sqlite_history_enabled.
      const bool vector = c.keys[i] == es_key;
      EXPECT_EQ(inputs.scheduler_key, c.keys[i]);
      EXPECT_EQ(inputs.vector_scheduler_key, vector ? std::optional(es_key) : std::nullopt);
      EXPECT_EQ(inputs.sqlite_history_enabled, !vector);
      EXPECT_EQ(static_cast<bool>(runners[i].scanner_builder), vector);
      EXPECT_EQ(inputs.api_key, "k");
      EXPECT_EQ(inputs.instruction, "i");
      EXPECT_EQ(inputs.host, "h");
      EXPECT_EQ(runners[i].settings, kSettings);
      EXPECT_EQ(running(c.keys[i]), runners[i].runner);
      EXPECT_EQ(owners(c.keys[i]), 1);
    }
    // Release answers true when it stopped at least one scheduler. In the "neither" case nothing
    // was registered, so it answers false.
    EXPECT_EQ(release_memory_maintenance_scheduler(answer), !c.keys.empty());
    for (const auto& key : c.keys) EXPECT_FALSE(running(key));
  }
}

// A MemoryManagerConfig object whose backend options carry the history path yields the same two
// keys, in the same order, as the equivalent mapping.
TEST_F(Registration, AConfigurationObjectHasTheSameTargetsAsItsMapping) {
  const std::string history = "/tmp/zelk-registration-test/object.db";
  // Arguments: the mapping, the backend key "mem0", and backend options holding history_db_path.
  MemoryManagerConfig config({{"memory_store", es_section()}}, "mem0", ValueMap{{"history_db_path", history}});
  const Keys answer = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(std::make_shared<const MemoryManagerConfig>(config))), .settings = kSettings});
  EXPECT_EQ(memory_maintenance_scheduler_key_list(answer),
            (std::vector<std::string>{vector_key({{"memory_store", es_section()}}),
                                      build_sqlite_history_scheduler_key(history)}));
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));
}

// A qdrant store keeps its factory-built key in the read result, but
// vector_maintenance_supported() is false. Only its history target is registered, as the target
// test's third case shows.
TEST_F(Registration, AnotherStoreKeepsItsKeyInWhatIsReadButIsNotMaintained) {
  const ValueMap config{{"vector_store", section("qdrant", {{"host", "q"}})}, {"history_db_path", "/tmp/h.db"}};
  auto read = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config)));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->vector_store.scheduler_key,
            store::build_memory_maintenance_scheduler_key_from_vector_store_config(config.at("vector_store")));
  EXPECT_FALSE(read->vector_maintenance_supported());
  EXPECT_EQ(read->sqlite_history_scheduler_key, build_sqlite_history_scheduler_key("/tmp/h.db"));
  // The read yields nothing for a null value, a null object pointer, a list and a bare string, so
  // registering such input gives no target.
  EXPECT_FALSE(read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value())));
  EXPECT_FALSE(read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(std::shared_ptr<const MemoryManagerConfig>())));
  EXPECT_FALSE(read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(ValueList{Value(config)}))));
  EXPECT_FALSE(read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value("memory_store"))));
}

// A store the scanner cannot use is still a target: its error comes with every scanner build, the
// same error each time, and never at registration.
TEST_F(Registration, AnUnusableElasticsearchSectionFailsEachScannerBuildNotTheRegistration) {
  // The collection name is blank, which the scanner rejects when it is built, not when the
  // configuration is read.
  const ValueMap config{{"memory_store", section("elasticsearch", {{"host", "h"}, {"collection_name", " "}})}};
  const Keys answer = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = kSettings});
  // Registration still built the one vector runner despite the blank collection name.
  ASSERT_EQ(built().size(), 1u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      // Each call on the builder rebuilds the scanner and throws again. The second attempt shows
      // the failure is not remembered or consumed.
      built()[0].scanner_builder();
      ADD_FAILURE() << "no error";
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(), "Elasticsearch memory-maintenance scan requires collection_name.");
    }
  }
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));
}

// Normalisation trims surrounding whitespace, including the control character here, and maps a
// blank or absent key to nullopt. Collapse gives monostate for zero keys, the text for one, and
// the list for two or more.
TEST(RegistrationKeys, NormalisationAndCollapse) {
  EXPECT_EQ(_normalize_scheduler_key(std::nullopt), std::nullopt);
  EXPECT_EQ(_normalize_scheduler_key(""), std::nullopt);
  EXPECT_EQ(_normalize_scheduler_key(" \t\n\x1f"), std::nullopt);
  EXPECT_EQ(_normalize_scheduler_key("  memory-maintenance:ab \n"), "memory-maintenance:ab");

  EXPECT_TRUE(std::holds_alternative<std::monostate>(_collapse_scheduler_keys({})));
  EXPECT_EQ(std::get<std::string>(_collapse_scheduler_keys({"a"})), "a");
  EXPECT_EQ(std::get<std::vector<std::string>>(_collapse_scheduler_keys({"a", "b"})),
            (std::vector<std::string>{"a", "b"}));
}

// ---- settings -----------------------------------------------------------------------------------

TEST_F(Registration, SettingsAreReadFromTheEnvironmentOnlyForATargetAndOnlyWhenNotGiven) {
  // Retention is enabled in the environment, but "someday" is not a valid cron day, so any read of
  // the environment fails validation.
  const ValueMap es{{"memory_store", es_section()}};
  zelk::testing::EnvGuard env;
  env.set("MEMORY_RETENTION_ENABLED", "true").set("MEMORY_RETENTION_CRON_DAY", "someday");
  // No target: the invalid environment is never read.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(register_memory_maintenance_scheduler({})));
  // A configuration with only an llm section likewise has no target and does not touch the
  // environment.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(ValueMap{{"llm", section("openai", {})}})))})));
  // A target: it is read, and its validation error reaches the caller.
  EXPECT_THROW(register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(es)))}), zelk::ValidationError);
  // Explicit settings: the environment is not read.
  Keys answer = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(es))), .settings = kSettings});
  EXPECT_EQ(memory_maintenance_scheduler_key_list(answer), std::vector<std::string>{vector_key(es)});
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));

  // Now the day is valid and the window is 12 days; with no settings given, registration reads
  // these.
  env.set("MEMORY_RETENTION_CRON_DAY", "tuesday").set("MEMORY_RETENTION_DAYS", "12");
  answer = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(es)))});
  // Two records: the explicit registration and this one. The registration that threw never reached
  // the factory.
  ASSERT_EQ(built().size(), 2u);
  EXPECT_EQ(built().back().settings, MemoryMaintenanceSettings::from_env());
  EXPECT_EQ(built().back().settings.retention_days(), 12);
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));
}

// Default-constructed settings register no target, even with two possible targets, and the factory
// is never called.
TEST_F(Registration, DisabledSettingsRegisterNothing) {
  const Keys answer = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(ValueMap{{"memory_store", es_section()}, {"history_db_path", "/tmp/d.db"}}))),
       .settings = MemoryMaintenanceSettings()});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(answer));
  EXPECT_TRUE(built().empty());
  EXPECT_FALSE(running(vector_key({{"memory_store", es_section()}})));
}

// ---- owners and release -------------------------------------------------------------------------

TEST_F(Registration, TwoRegistrationsShareOneSchedulerUntilBothAreReleased) {
  const ValueMap config{{"memory_store", es_section()}};
  const std::string key = vector_key(config);
  const Keys first = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = kSettings});
  const Keys second = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = MemoryMaintenanceSettings({.dedupe_enabled = true, .cron_day = "mon"})});
  EXPECT_EQ(memory_maintenance_scheduler_key_list(first), std::vector<std::string>{key});
  EXPECT_EQ(memory_maintenance_scheduler_key_list(second), std::vector<std::string>{key});
  ASSERT_EQ(built().size(), 2u);
  EXPECT_EQ(running(key), built()[0].runner);  // the first registration's runner and settings
  EXPECT_EQ(_registered_memory_maintenance_scheduler(key)->scheduler->settings(), kSettings);
  EXPECT_EQ(owners(key), 2);

  // The first release only lowers the count to 1, so it answers false and the scheduler keeps
  // running.
  EXPECT_FALSE(release_memory_maintenance_scheduler(first));
  EXPECT_TRUE(running(key));
  EXPECT_TRUE(release_memory_maintenance_scheduler(second));
  EXPECT_FALSE(running(key));
  // Releasing the same keys again after the count reached zero finds no entry and answers false.
  EXPECT_FALSE(release_memory_maintenance_scheduler(second));
}

TEST_F(Registration, ReleasingAListGivesUpEveryKeyAndAnswersWhetherAnySchedulerStopped) {
  const std::string history = "/tmp/zelk-registration-test/list.db";
  const ValueMap es{{"memory_store", es_section()}};
  // Owns both keys, while vector_only below adds a second owner to the vector key only.
  const Keys both = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(ValueMap{{"memory_store", es_section()}, {"history_db_path", history}}))), .settings = kSettings});
  const Keys vector_only = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(es))), .settings = kSettings});
  const std::string sqlite_key = build_sqlite_history_scheduler_key(history);
  // The vector key keeps its other owner; the history key's scheduler stops.
  EXPECT_TRUE(release_memory_maintenance_scheduler(both));
  EXPECT_EQ(owners(vector_key(es)), 1);
  EXPECT_FALSE(running(sqlite_key));
  EXPECT_TRUE(release_memory_maintenance_scheduler(vector_only));

  // An empty variant, an empty list, an empty string and a key never registered all answer false
  // without side effects.
  EXPECT_FALSE(release_memory_maintenance_scheduler(Keys{}));
  EXPECT_FALSE(release_memory_maintenance_scheduler(Keys{std::vector<std::string>{}}));
  EXPECT_FALSE(release_memory_maintenance_scheduler(Keys{std::string()}));
  EXPECT_FALSE(release_memory_maintenance_scheduler(Keys{std::string("memory-maintenance:never")}));
}

// A registration whose scheduler could not start holds no owner, so it answers no key: releasing
// it later must not stop the scheduler that another registration started for the same key since.
TEST_F(Registration, AKeyWhoseSchedulerFailedToStartIsNotAnswered) {
  const ValueMap config{{"memory_store", es_section()}, {"history_db_path", "/tmp/zelk-registration-test/f.db"}};
  const std::string key = vector_key(config);
  const std::string sqlite_key = build_sqlite_history_scheduler_key("/tmp/zelk-registration-test/f.db");
  // Every scheduler thread start now throws, so neither target can start. The previous starter is
  // returned so it can be restored right after.
  auto previous = memory_maintenance::detail::set_scheduler_thread_starter(
      [](std::function<void()>) -> std::thread { throw zelk::RuntimeError("can't start new thread"); });
  const Keys failed = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = kSettings});
  memory_maintenance::detail::set_scheduler_thread_starter(previous);
  // Neither scheduler started, so no owner is held and no key is answered.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(failed));

  const Keys working = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = kSettings});
  EXPECT_EQ(memory_maintenance_scheduler_key_list(working), (std::vector<std::string>{key, sqlite_key}));
  // The failed answer is monostate, so releasing it cannot lower the owner counts of the working
  // registration.
  EXPECT_FALSE(release_memory_maintenance_scheduler(failed));
  EXPECT_EQ(owners(key), 1);
  EXPECT_EQ(owners(sqlite_key), 1);
  EXPECT_TRUE(release_memory_maintenance_scheduler(working));

  // Only the history scheduler fails: the answer is the vector key alone.
  int starts = 0;
  // Starts happen vector first, then history, so failing only the second start fails only the
  // history scheduler.
  previous = memory_maintenance::detail::set_scheduler_thread_starter(
      [&starts](std::function<void()> body) -> std::thread {
        if (++starts == 2) throw zelk::RuntimeError("can't start new thread");
        return std::thread(std::move(body));
      });
  const Keys half = register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(config))), .settings = kSettings});
  memory_maintenance::detail::set_scheduler_thread_starter(previous);
  // Only the vector key survived, so the answer collapses to a single string.
  EXPECT_EQ(std::get<std::string>(half), key);
  EXPECT_FALSE(running(sqlite_key));
  EXPECT_TRUE(release_memory_maintenance_scheduler(half));
}

// ---- the snapshot and the scanner builder -------------------------------------------------------

TEST_F(Registration, RunnersGetACopyOfTheConfigurationThatSharesItsRuntimeObjects) {
  // Two distinct invokers, one for the embedding and one nested under knowledge_graph, so each
  // path of the copy can be checked by pointer.
  auto em = std::make_shared<Invoker>();
  auto lm = std::make_shared<Invoker>();
  ValueMap config{{"memory_store", es_section()},
                  {"embedding", section("zelk_inference", {{"em_invoker", Value(em)}})},
                  {"knowledge_graph", ValueMap{{"text_to_graph", ValueMap{{"lm_invoker", Value(lm)}}}}},
                  {"history_db_path", "/tmp/zelk-registration-test/snapshot.db"}};
  // The caller's value is changed after registration to show the runners read a snapshot taken at
  // registration.
  Value caller(config);
  const Keys answer =
      register_memory_maintenance_scheduler({.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(caller)), .settings = kSettings});
  caller.as_map().set("memory_store", es_section("changed"));
  // Two records, one for the Elasticsearch target and one for the history path.
  ASSERT_EQ(built().size(), 2u);
  // Both targets' runners share one reading, whose store is the one registered.
  ASSERT_TRUE(built()[0].inputs.config);
  // Both targets' inputs point at one shared configuration object, not two copies.
  EXPECT_EQ(built()[0].inputs.config, built()[1].inputs.config);
  EXPECT_TRUE(built()[0].inputs.config->build_memory_client);
  EXPECT_TRUE(built()[0].inputs.config->knowledge_graph);
  auto scanner =
      std::dynamic_pointer_cast<store::ElasticsearchMemoryMaintenanceScanner>(built()[0].scanner_builder());
  ASSERT_TRUE(scanner);
  EXPECT_EQ(scanner->collection_name(), "memories");
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));

  // The copy that runs build from: the caller's later changes do not reach it, its invokers do.
  Value original(config);
  // Cloning directly shows the same snapshot rule without a registry: later edits to the original
  // do not reach the copy, but invokers are the same objects.
  const auto mapping_copy = _clone_memory_maintenance_runtime_config(zelk_memory::config::resolve_memory_config(original));
  original.as_map().set("memory_store", es_section("changed"));
  ASSERT_NE(mapping_copy.payload(), nullptr);
  const ValueMap& snapshot = *mapping_copy.payload();
  EXPECT_EQ(snapshot.at("memory_store").as_map().at("config").as_map().at("collection_name").as_string(), "memories");
  EXPECT_EQ(snapshot.at("embedding").as_map().at("config").as_map().at("em_invoker").as_object(), em);
  EXPECT_EQ(snapshot.at("knowledge_graph").as_map().at("text_to_graph").as_map().at("lm_invoker").as_object(), lm);
  EXPECT_EQ(mapping_copy.knowledge_graph.at("text_to_graph").as_map().at("lm_invoker").as_object(), lm);

  // Object form: the mapping carries the embedding, and the backend options carry knowledge_graph.
  auto object = std::make_shared<const MemoryManagerConfig>(
      ValueMap{{"memory_store", es_section()}, {"embedding", section("zelk_inference", {{"em_invoker", Value(em)}})}},
      "mem0", ValueMap{{"knowledge_graph", ValueMap{{"text_to_graph", ValueMap{{"lm_invoker", Value(lm)}}}}}});
  const auto copy = _clone_memory_maintenance_runtime_config(zelk_memory::config::resolve_memory_config(object));
  ASSERT_TRUE(copy.backend);
  // The copy records that it came from an object, with payload equal to to_dict(), options equal
  // to get_backend_options(), and the backend key "mem0".
  EXPECT_EQ(copy.backend->form, zelk_memory::config::BackendConfig::Form::object);
  EXPECT_EQ(Value(copy.backend->payload), Value(object->to_dict()));
  EXPECT_EQ(Value(copy.backend->backend_options), Value(object->get_backend_options()));
  EXPECT_EQ(copy.backend->backend_key, "mem0");
  EXPECT_EQ(copy.backend->payload.at("embedding").as_map().at("config").as_map().at("em_invoker").as_object(), em);
  // knowledge_graph is taken from the backend options and still holds the same invoker.
  EXPECT_EQ(copy.knowledge_graph.at("text_to_graph").as_map().at("lm_invoker").as_object(), lm);
}

TEST_F(Registration, TheScannerBuilderMakesANewScannerAtEachCall) {
  const Keys answer = register_memory_maintenance_scheduler(
      {.config = read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(ValueMap{{"memory_store", es_section()}}))), .settings = kSettings});
  ASSERT_EQ(built().size(), 1u);
  // A copy of the builder keeps working after the scheduler is released.
  const auto scanner_builder = built()[0].scanner_builder;
  auto one = scanner_builder();
  auto two = scanner_builder();
  // Two calls give two distinct scanner objects, so no scanner is shared between runs.
  EXPECT_NE(one, two);
  EXPECT_TRUE(std::dynamic_pointer_cast<store::ElasticsearchMemoryMaintenanceScanner>(one));
  EXPECT_TRUE(release_memory_maintenance_scheduler(answer));

  try {
    // Asking for a scanner on a qdrant store fails with the generic unsupported-store message
    // rather than an Elasticsearch-specific one.
    _require_memory_maintenance_store_scanner(
        store::read_maintenance_vector_store(ValueMap{{"vector_store", section("qdrant", {{"host", "q"}})}}));
    ADD_FAILURE() << "no error";
  } catch (const zelk::ValueError& error) {
    EXPECT_STREQ(error.what(), "Memory maintenance requires a supported vector-store configuration.");
  }
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::runtime
