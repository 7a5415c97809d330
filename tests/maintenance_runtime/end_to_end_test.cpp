// Scheduled maintenance end to end: the runner over the in-process engine on the Elasticsearch
// test server (its history in an SQLite file), the knowledge graph on the Neo4j test server, and
// the model stand-in for embeddings and graph extraction. Memories are written through the
// knowledge orchestrator, as a manager with a knowledge graph writes them.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/http/url.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/memory_client.hpp>
#include <zelk_memory/config.hpp>
#include "memory_maintenance/runtime/runner.hpp"
#include "memory_maintenance/store/elasticsearch.hpp"
#include "memory_maintenance/runtime/registration.hpp"
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/temp_dir.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::memory_maintenance::runtime {
namespace {

namespace aio = zelk::aio;
using builder::memory_manager::MemoryManagerConfig;
using builder::memory_manager::MemoryManagerConfigBuilder;
using zelk::Json;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using Texts = std::vector<std::string>;

constexpr const char* kCollection = "memories";
constexpr const char* kRetryIndex = "memories-zelk-memory-maintenance-retry";
constexpr const char* kLockIndex = "memories-zelk-memory-maintenance-lock";

// The servers, one configuration, and the memories written through the knowledge orchestrator.
class Stack {
 public:
  Stack() {
    for (const char* name : {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS",
                             "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON",
                             "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON",
                             "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_MAX_CONNECTION_POOL_SIZE"}) {
      env_.unset(name);
    }
    models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
    MemoryManagerConfigBuilder builder;
    builder.set_provider_config("memory_store", "elasticsearch",
                                ValueMap{{"host", es.base_url()}, {"collection_name", kCollection}, {"embedding_model_dims", 64}});
    builder.set_provider_config("embedding", "openai",
                                ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"}, {"embedding_dims", 64},
                                         {"openai_base_url", models.base_url()}});
    builder.set_provider_config("llm", "openai",
                                ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"}, {"openai_base_url", models.base_url()}});
    builder.conversation_store_path(history_path);
    builder.knowledge_graph.text_to_graph.openai({.model_id = "gpt-5-nano", .api_key = "test-key", .base_url = models.base_url()});
    builder.knowledge_graph.graph_data_store.neo4j({.uri = neo4j.uri("bolt"), .user = "neo4j", .password = "zelk-test"});
    config = builder.build();
    maintenance = std::make_shared<const MemoryMaintenanceConfig>(*read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config)));
    vector_key = *maintenance->vector_store.scheduler_key;
  }

  // Adds one memory of alice's for the tutor (no inference) and its graph contribution.
  std::string add(const std::string& text) {
    aio::EventLoop loop;
    auto client = builder::build_from_env({.config = config});
    auto support = build_memory_maintenance_knowledge_support(client, maintenance->knowledge_graph);
    const auto rows = loop.run_until_complete(
        support->coordinator->add("alice", "tutor", {.messages = std::vector{Message::user(text)}, .infer = false}));
    loop.close();
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0).id;
  }

  // Makes a memory look written long ago and never retrieved.
  void age(const std::string& id) {
    Json source = *es.document(kCollection, id);
    source["metadata"]["created_at"] = "2020-01-01T00:00:00+00:00";
    source["metadata"].erase("updated_at");
    source["metadata"].erase("retrieved_at");
    es.write_document(kCollection, id, source);
  }

  // The runner of the store (with the history pass when asked), as the registration builds it.
  std::shared_ptr<MemoryMaintenanceRuntimeRunner> runner(MemoryMaintenanceSettings settings, bool with_history) {
    MemoryMaintenanceRunnerInputs inputs{.api_key = std::nullopt, .instruction = std::nullopt, .host = std::nullopt,
                                         .config = maintenance, .scheduler_key = vector_key, .vector_scheduler_key = vector_key,
                                         .sqlite_history_enabled = with_history};
    return std::make_shared<MemoryMaintenanceRuntimeRunner>(
        inputs, settings, [maintenance = maintenance] { return maintenance->vector_store.build_scanner(); });
  }
  MemoryMaintenanceRunResult run(const std::shared_ptr<MemoryMaintenanceRuntimeRunner>& runner) {
    aio::EventLoop loop;
    auto result = loop.run_until_complete(runner->run_once());
    loop.close();
    return result;
  }

  std::set<std::string> memory_ids() const {
    std::set<std::string> ids;
    for (const auto& id : es.document_ids(kCollection)) ids.insert(id);
    return ids;
  }
  // The graph's facts as "Source -[TYPE]-> Target", sorted.
  Texts facts() const {
    std::map<std::string, std::string> names;
    for (const auto& node : neo4j.nodes()) names[node["element_id"].get<std::string>()] = node["properties"].value("name", "");
    Texts out;
    for (const auto& r : neo4j.relationships()) {
      out.push_back(names[r["start"].get<std::string>()] + " -[" + r["type"].get<std::string>() + "]-> " +
                    names[r["end"].get<std::string>()]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every memory that owns a part of the graph, by its memory id.
  std::set<std::string> graph_owners() const {
    std::set<std::string> owners;
    auto collect = [&](const Json& records) {
      for (const auto& record : records) {
        for (const auto& [key, value] : record["properties"].items()) {
          if (!value.is_array()) continue;
          for (const auto& owner : value) {
            const std::string text = owner.is_string() ? owner.get<std::string>() : "";
            if (text.rfind("kg-memory-row:", 0) == 0) owners.insert(text.substr(14));
          }
        }
      }
    };
    collect(neo4j.nodes());
    collect(neo4j.relationships());
    return owners;
  }
  std::int64_t history_rows() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(history_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM history", -1, &statement, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
    const std::int64_t count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
  }

 private:
  zelk::testing::EnvGuard env_;

 public:
  zelk::testing::ElasticsearchServer es{{.periodic_refresh = false}};
  zelk::testing::OpenAIModelServer models;
  zelk::testing::Neo4jServer neo4j;
  zelk::testing::TempDir dir;
  std::string history_path = (dir.path() / "history.db").string();
  std::shared_ptr<const MemoryManagerConfig> config;
  std::shared_ptr<const MemoryMaintenanceConfig> maintenance;
  std::string vector_key;
};

const MemoryMaintenanceSettings kBoth({.retention_enabled = true, .dedupe_enabled = true, .retention_days = 30});

TEST(MaintenanceRunEndToEnd, RetentionAndDedupeKeepTheGraphInStepAndTheHistoryPassComesLast) {
  Stack s;
  const std::string bob = s.add("Bob works at Initech");
  const std::string paris = s.add("Alice lives in Paris");
  const std::string paris_again = s.add("Alice lives in Paris now");
  const std::string carol = s.add("Carol knows Dave");
  s.age(bob);
  ASSERT_EQ(s.facts(), (Texts{"Alice -[LIVES_IN]-> Paris", "Bob -[WORKS_AT]-> Initech", "Carol -[KNOWS]-> Dave"}));

  const auto result = s.run(s.runner(kBoth, true));
  EXPECT_FALSE(result.has_failures()) << result.retention_error().value_or("") << result.dedupe_error().value_or("")
                                      << result.history_error().value_or("");
  EXPECT_EQ(result.retention().deleted_memories, 1);
  EXPECT_EQ(result.dedupe().merged_groups, 1);
  EXPECT_EQ(result.dedupe().deleted_memories, 1);

  // The old memory and one of the two near-identical ones are gone, and so are their shares of
  // the graph: Bob's fact went with its only owner, Paris stays with the surviving memory.
  const auto left = s.memory_ids();
  EXPECT_FALSE(left.contains(bob));
  EXPECT_TRUE(left.contains(carol));
  EXPECT_EQ(left.contains(paris) + left.contains(paris_again), 1);
  EXPECT_EQ(s.facts(), (Texts{"Alice -[LIVES_IN]-> Paris", "Carol -[KNOWS]-> Dave"}));
  for (const auto& owner : s.graph_owners()) EXPECT_TRUE(left.contains(owner)) << owner;
  EXPECT_EQ(s.graph_owners().size(), 2u);

  // The history pass ran after the dedupe had written its history rows: its backfill counted them.
  EXPECT_TRUE(result.history().initialized_lifecycle);
  EXPECT_EQ(result.history().backfilled_history_rows, s.history_rows());
  EXPECT_GT(s.history_rows(), 4);

  // Nothing is left held: the lease is gone and no graph connection is open.
  EXPECT_FALSE(s.es.document(kLockIndex, s.vector_key));
  EXPECT_TRUE(s.neo4j.wait_for_open_connections(0));
}

TEST(MaintenanceRunEndToEnd, AGraphSynchronisationThatFailedIsStoredAndReplayedOnTheNextRun) {
  Stack s;
  const std::string bob = s.add("Bob works at Initech");
  const std::string paris = s.add("Alice lives in Paris");
  const std::string paris_again = s.add("Alice lives in Paris now");
  s.age(bob);

  // The graph refuses every write of the first run: the memories change, the graph does not.
  s.neo4j.fail_next("Neo.ClientError.Security.Forbidden", "read only", 1000);
  auto first = s.run(s.runner(kBoth, false));
  EXPECT_EQ(first.retention().deleted_memories, 1);
  EXPECT_EQ(first.dedupe().deleted_memories, 1);
  EXPECT_EQ(s.facts(), (Texts{"Alice -[LIVES_IN]-> Paris", "Bob -[WORKS_AT]-> Initech"}));
  const std::string gone = s.memory_ids().contains(paris) ? paris_again : paris;
  const std::string kept = gone == paris ? paris_again : paris;
  std::map<std::string, std::string> stored;
  for (const auto& id : s.es.document_ids(kRetryIndex)) stored[id] = (*s.es.document(kRetryIndex, id))["action"];
  EXPECT_EQ(stored.at(bob), "delete");
  EXPECT_EQ(stored.at(gone), "delete");

  // The graph is back a week later: the next run replays the stored records before its own work.
  s.neo4j.clear_faults();
  s.es.refresh_all();
  zelk::testing::LogCapture logs;
  const auto second = s.run(s.runner(kBoth, false));
  EXPECT_FALSE(second.has_failures());
  EXPECT_TRUE(logs.contains("INFO", "memory_maintenance_knowledge_retry_replayed loaded=" + std::to_string(stored.size()) +
                                        " resolved=" + std::to_string(stored.size())));
  EXPECT_TRUE(s.es.document_ids(kRetryIndex).empty());
  EXPECT_EQ(s.facts(), (Texts{"Alice -[LIVES_IN]-> Paris"}));
  EXPECT_EQ(s.graph_owners(), std::set<std::string>{kept});
}

TEST(MaintenanceRunEndToEnd, TheHourLimitCancelsARunMidPhaseAndItsCleanupStillRuns) {
  zelk::testing::TimeZoneGuard zone("UTC0");
  Stack s;
  const std::string bob = s.add("Bob works at Initech");
  s.age(bob);
  // A stored retry, so that the run has used the graph before it is stopped.
  const std::string carol = s.add("Carol knows Dave");
  {
    store::ElasticsearchMemoryMaintenanceScanner scanner(
        std::get<store::ElasticsearchMaintenanceConnection>(s.maintenance->vector_store.elasticsearch));
    aio::EventLoop loop;
    Chunk row{.id = carol, .content = "Carol knows Dave"};
    row.metadata = (*s.es.document(kCollection, carol))["metadata"];
    loop.run_until_complete(scanner.persist_maintenance_mutation_failures(
        MemoryMaintenanceMutationResult({.failed_updated_memories = {row}})));
    loop.run_until_complete(scanner.close());
    s.es.refresh_all();
  }

  // The retention's re-read of its candidates (the second multi-get: the replay read the row of
  // its record first) hangs until the hour is over.
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false, released = false;
  s.es.inject({.method = "POST", .path = "/_mget", .nth = 2, .before = [&] {
                 std::unique_lock lock(mutex);
                 reached = true;
                 changed.notify_all();
                 changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
               }});
  zelk::testing::ManualEnvGuard env(std::chrono::system_clock::now());
  const MemoryMaintenanceSettings settings({.retention_enabled = true, .cron_day = "sat", .cron_hour = 1, .retention_days = 30});
  memory_maintenance::detail::MemoryMaintenanceScheduler scheduler(s.vector_key, settings, s.runner(settings, false));
  std::thread stepper([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return reached; })) return;
    env->advance(std::chrono::seconds(static_cast<int>(memory_maintenance::detail::SCHEDULER_RUN_TIMEOUT_SEC)));
    released = true;
    changed.notify_all();
  });
  s.es.clear_requests();
  aio::EventLoop loop;
  EXPECT_THROW(scheduler.run_due_cycle(loop, zelk::py::DateTime::fromisoformat("2025-03-08T01:00:00+00:00")),
               zelk::TimeoutError);
  stepper.join();
  // The graph's connections were closed by the run itself, not by the end of its event loop.
  EXPECT_TRUE(s.neo4j.wait_for_open_connections(0));
  loop.close();

  // Stopped before the delete: the memory stays. The replay before it had resolved its record.
  EXPECT_TRUE(s.memory_ids().contains(bob));
  EXPECT_TRUE(s.es.document_ids(kRetryIndex).empty());
  // The clean-up ran after the cancellation: the lease is released.
  EXPECT_FALSE(s.es.document(kLockIndex, s.vector_key));
  std::vector<std::string> order;
  for (const auto& request : s.es.requests()) {
    const std::string path = zelk::http::percent_decode(request.path);
    if (request.method == "POST" && path.find("/_mget") != std::string::npos) order.push_back("read");
    if (request.method == "DELETE" && path.find(kLockIndex) != std::string::npos) order.push_back("lease");
    if (request.method == "DELETE" && path.find("/_pit") != std::string::npos) order.push_back("scan");
  }
  // The replay's read of its row, the scan (its point in time closed at its end), the hung
  // re-read, then the lease's release.
  EXPECT_EQ(order, (Texts{"read", "scan", "read", "lease"}));
}

}  // namespace
}  // namespace zelk_memory::memory_maintenance::runtime
