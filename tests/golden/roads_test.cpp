// One scripted session per road, through the public surface: what each test server received and
// what the library logged are compared with the golden files of tests/golden/data/. Every step
// awaits the one before, so that the order of the requests is the library's own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/logger.hpp>
#include <zelk_inference/message.hpp>
#include "memory_maintenance/runtime/runner.hpp"
#include "memory_maintenance/runtime/registration.hpp"
#include <zelk_memory/zelk_memory.hpp>
#include <zelk_testing/chunks.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/env_guard.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/in_process_config.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/mem0_platform_server.hpp>
#include <zelk_testing/mem0_self_hosted_server.hpp>
#include <zelk_testing/memory_manager_access.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/temp_dir.hpp>

#include "golden.hpp"

namespace {

namespace aio = zelk::aio;
namespace mm = zelk_memory::memory_maintenance;
using zelk_inference::Message;
using zelk_memory::MemoryManager;
using zelk_memory::MemoryManagerConfig;
using zelk::testing::id_of;
using zelk_memory::clients::ScopeSet;
using zelk_memory::enums::MemoryScope;

const std::string kUser = "alice";
const std::string kAgent = "tutor";

// The variables the library reads, unset, so that the machine's environment cannot reach the
// goldens; the platform client's own files go to a fresh folder.
struct CleanEnvironment {
  zelk::testing::EnvGuard env;
  zelk::testing::TempDir mem0_dir;
  CleanEnvironment() {
    for (const char* name :
         {"MEMORY_PROVIDER", "TIMEOUT_SEC", "MEM0_API_KEY", "MEM0_DEFAULT_USER_ID", "MEM0_USER_EMAIL", "MEM0_API_HOST",
          "ELASTICSEARCH_HOST", "ELASTICSEARCH_PORT", "ELASTICSEARCH_COLLECTION_NAME",
          "ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "ELASTICSEARCH_USER", "ELASTICSEARCH_PASSWORD", "OPENAI_API_KEY",
          "OPENAI_BASE_URL", "OPENAI_MODEL_NAME", "MEMORY_INPUT_GUARDRAIL_PROVIDER",
          "MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", "MEMORY_INPUT_GUARDRAIL_MODEL_NAME", "MEMORY_RETENTION_ENABLED",
          "MEMORY_DEDUP_ENABLED", "MEMORY_RETENTION_DAYS", "MEMORY_DEDUP_SIMILARITY_THRESHOLD",
          "MEMORY_DEDUP_LOOKBACK_DAYS", "KNOWLEDGE_GRAPH_LLM_MODEL_ID", "KNOWLEDGE_GRAPH_LLM_CREDENTIALS",
          "KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", "KNOWLEDGE_GRAPH_LLM_CONFIG_JSON",
          "KNOWLEDGE_GRAPH_ALLOWED_NODES_JSON", "KNOWLEDGE_GRAPH_ALLOWED_RELATIONSHIPS_JSON",
          "KNOWLEDGE_GRAPH_STORE_PROVIDER", "NEO4J_URI", "NEO4J_USER", "NEO4J_PASSWORD",
          "NEO4J_MAX_CONNECTION_POOL_SIZE"})
      env.unset(name);
    env.set("MEM0_DIR", mem0_dir.path().string());
  }
};

// Waits for the retrieval bookkeeping a search started (a background write on the in-process
// road), so that its requests come before the next step's.
aio::Task<void> settle_touches(MemoryManager& manager) {
  auto flush = zelk::testing::MemoryManagerTestAccess::batcher(manager).flush_task();
  if (flush) co_await flush->join();
}

// What a road adds to the session.
struct SessionHooks {
  // Called just before the search that merges the important memories in.
  std::function<void()> before_important_search = [] {};
};

// The session every road runs: keep a conversation in two turns and an important memory, search
// without and with the important ones, list, update, delete one by id and one by a query, list
// again. Nothing may tie in an order the library asks for, or the tie falls to the random
// identifiers: the texts share words with the queries in different measure, and each add keeps
// one memory (the memories of one add can share their creation time to the microsecond, and the
// graph writes the rows of one add at the same time). The delete by query names its one scope:
// over both scopes the library searches each scope at the same time.
aio::Task<void> session(MemoryManager& manager, bool infer, SessionHooks hooks) {
  const auto kept = co_await manager.add(
      kUser, kAgent,
      {.messages = std::vector{Message::user("I love green tea in the morning"), Message::assistant("Noted.")},
       .infer = infer});
  co_await manager.add(kUser, kAgent, {.messages = std::vector{Message::user("My sister Anna lives in Lisbon")}, .infer = infer});
  const auto important =
      co_await manager.add(kUser, kAgent, {.messages = std::vector{Message::user("Allergic to black tea")},
                                           .infer = infer, .is_important = true});
  co_await manager.search("green tea", {.user_id = kUser, .agent_id = kAgent});
  co_await settle_touches(manager);
  hooks.before_important_search();
  co_await manager.search("green tea", {.user_id = kUser, .agent_id = kAgent, .include_important = true});
  co_await settle_touches(manager);
  co_await manager.list_memories({.user_id = kUser, .agent_id = kAgent});
  co_await manager.update(id_of(kept, "I love green tea in the morning"),
                          {.new_content = "Prefers black tea now", .user_id = kUser, .agent_id = kAgent});
  co_await manager.delete_({.memory_ids = std::vector{id_of(important, "Allergic to black tea")},
                            .user_id = kUser, .agent_id = kAgent});
  co_await manager.delete_by_user_query(
      "Lisbon", {.user_id = kUser, .agent_id = kAgent, .scopes = ScopeSet{MemoryScope::USER}});
  co_await manager.list_memories({.user_id = kUser, .agent_id = kAgent});
  co_await manager.aclose();
}

void run_session(MemoryManager& manager, bool infer = true, SessionHooks hooks = {}) {
  aio::EventLoop loop;
  loop.run_until_complete(session(manager, infer, std::move(hooks)));
  loop.close();
}

TEST(Golden, Platform) {
  CleanEnvironment clean;
  zelk::testing::Mem0PlatformServer platform({.api_key = "test-key"});
  clean.env.set("MEM0_API_HOST", platform.base_url());
  zelk::testing::LogCapture logs;
  {
    MemoryManager manager({.api_key = "test-key"});
    run_session(manager);
  }
  golden::expect_golden("platform.requests.txt", golden::render_requests(platform.requests()));
  golden::expect_golden("platform.log.txt", golden::render_logs(logs.records()));
}

TEST(Golden, SelfHosted) {
  CleanEnvironment clean;
  zelk::testing::Mem0SelfHostedServer server({.api_key = "test-key"});
  zelk::testing::LogCapture logs;
  {
    MemoryManager manager({.api_key = "test-key", .host = server.base_url()});
    run_session(manager);
  }
  golden::expect_golden("self_hosted.requests.txt", golden::render_requests(server.requests()));
  golden::expect_golden("self_hosted.log.txt", golden::render_logs(logs.records()));
}

// The embedder of the in-process road, answering as the model stand-in does. A search that merges
// the important memories in embeds its query and lists the important memories at the same time;
// while the gate is held, the embedding waits until the library has read the listing's answer (it
// logs each record it reads), so that the two requests reach the store, and their answers the
// library, in one order.
class GatedEmbeddings : private zelk_core::LogObserver {
 public:
  GatedEmbeddings() { zelk_core::LoggerManager::add_observer(this); }
  ~GatedEmbeddings() override { zelk_core::LoggerManager::remove_observer(this); }

  std::string base_url() const { return server_.base_url() + "/v1"; }
  std::vector<zelk::testing::HttpRequest> requests() const { return server_.requests(); }
  void clear_requests() { server_.clear_requests(); }

  // Holds the next embeddings until the library has read a listed record (the one important
  // memory).
  void hold_until_a_record_is_read() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  void on_record(const zelk_core::LogRecord& record) override {
    if (!record.message.starts_with("Successfully processed")) return;
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  zelk::testing::HttpResponse answer(const zelk::testing::HttpRequest& request) {
    {
      // The bound only keeps a broken test from hanging; the golden then shows the other order.
      std::unique_lock lock(mutex_);
      opened_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }
    const zelk::Json body = zelk::Json::parse(request.body);
    zelk::Json data = zelk::Json::array();
    std::size_t tokens = 0;
    for (const auto& text : body["input"]) {
      const std::string input = text.get<std::string>();
      tokens += (input.size() + 3) / 4;
      data.push_back({{"object", "embedding"},
                      {"index", data.size()},
                      {"embedding", zelk::testing::OpenAIModelServer::embedding_of(input, body["dimensions"].get<std::size_t>())}});
    }
    return zelk::testing::HttpResponse::json({{"object", "list"},
                                              {"data", std::move(data)},
                                              {"model", body["model"]},
                                              {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
  }

  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  zelk::testing::HttpServer server_{[this](const zelk::testing::HttpRequest& request) { return answer(request); }};
};

// The in-process road's configuration on the stand-ins, its embedder on `embeddings`.
auto in_process(zelk::testing::ElasticsearchServer& es,
                                                zelk::testing::OpenAIModelServer& models,
                                                const GatedEmbeddings& embeddings,
                                                const std::function<void(zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder&)>& more = {}) {
  auto builder = MemoryManagerConfig::builder();
  zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
  builder.set_provider_config("embedding", "openai",
                              zelk::ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"},
                                             {"embedding_dims", 64}, {"openai_base_url", embeddings.base_url()}});
  if (more) more(builder);
  return builder.build();
}

std::string in_process_requests(const zelk::testing::ElasticsearchServer& es,
                                const zelk::testing::OpenAIModelServer& models, const GatedEmbeddings& embeddings) {
  return "== elasticsearch\n" + golden::render_requests(es.requests()) + "== chat model\n" +
         golden::render_requests(models.requests()) + "== embeddings\n" + golden::render_requests(embeddings.requests());
}

TEST(Golden, InProcess) {
  CleanEnvironment clean;
  zelk::testing::ElasticsearchServer es({.periodic_refresh = false});
  zelk::testing::OpenAIModelServer models;
  models.set_chat_responder(zelk::testing::OpenAIModelServer::memory_engine_responder());
  GatedEmbeddings embeddings;
  zelk::testing::LogCapture logs;
  {
    MemoryManager manager({.config = in_process(es, models, embeddings)});
    run_session(manager, true, {.before_important_search = [&] { embeddings.hold_until_a_record_is_read(); }});
  }
  golden::expect_golden("in_process.requests.txt", in_process_requests(es, models, embeddings));
  golden::expect_golden("in_process.log.txt", golden::render_logs(logs.records()));
}

// The in-process road with the graph on the Neo4j test server. The graph transformer has a model
// server of its own: a search asks it for the query's entities while the engine embeds the
// query, and each server's log keeps one order only when its requests come one after another.
TEST(Golden, KnowledgeGraph) {
  CleanEnvironment clean;
  zelk::testing::ElasticsearchServer es({.periodic_refresh = false});
  zelk::testing::OpenAIModelServer models;
  zelk::testing::OpenAIModelServer graph_models;
  graph_models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
  GatedEmbeddings embeddings;
  zelk::testing::Neo4jServer neo4j;
  zelk::testing::LogCapture logs;
  {
    MemoryManager manager({.config = in_process(es, models, embeddings, [&](auto& builder) {
      builder.knowledge_graph.text_to_graph.openai(
          {.model_id = "gpt-5-nano", .api_key = "test-key", .base_url = graph_models.base_url()});
      builder.knowledge_graph.graph_data_store.neo4j({.uri = neo4j.uri("bolt"), .user = "neo4j", .password = "zelk-test"});
    })});
    run_session(manager, /*infer=*/false, {.before_important_search = [&] { embeddings.hold_until_a_record_is_read(); }});
  }
  golden::expect_golden("knowledge_graph.requests.txt",
                        in_process_requests(es, models, embeddings) + "== graph model\n" +
                            golden::render_requests(graph_models.requests()) + "== neo4j\n" +
                            golden::render_statements(neo4j.statements()));
  golden::expect_golden("knowledge_graph.log.txt", golden::render_logs(logs.records()));
}

// A maintenance run as a scheduler thread starts it in its slot (retention, then semantic dedupe,
// under the store's lease, then the retention of the engine's history file), on a store the
// in-process road filled, with one memory written long ago by another process.
TEST(Golden, Maintenance) {
  CleanEnvironment clean;
  zelk::testing::ElasticsearchServer es({.periodic_refresh = false});
  zelk::testing::OpenAIModelServer models;
  GatedEmbeddings embeddings;
  zelk::testing::TempDir history;
  const auto config = in_process(es, models, embeddings, [&](auto& builder) {
    builder.conversation_store_path((history.path() / "history.db").string());
  });
  {
    // Near-identical texts, kept one after another: their scores and times never tie.
    MemoryManager manager({.config = config});
    aio::EventLoop loop;
    loop.run_until_complete([&]() -> aio::Task<void> {
      for (const char* text : {"I drink green tea", "I drink green tea daily", "I live in Berlin"})
        co_await manager.add(kUser, kAgent, {.messages = std::vector{Message::user(text)}, .infer = false});
      co_await manager.aclose();
    }());
    loop.close();
  }
  // Another process left "I live in Berlin" unchanged since 2020.
  for (const auto& id : es.document_ids("memories")) {
    auto source = *es.document("memories", id);
    if (source["metadata"]["data"] != "I live in Berlin") continue;
    source["metadata"]["created_at"] = "2020-01-01T00:00:00.000000+00:00";
    if (source["metadata"].contains("updated_at")) source["metadata"]["updated_at"] = "2020-01-01T00:00:00.000000+00:00";
    es.write_document("memories", id, source);
  }
  es.clear_requests();
  models.http().clear_requests();
  embeddings.clear_requests();
  zelk::testing::LogCapture logs;
  auto read = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(config));
  ASSERT_TRUE(read && read->vector_store.scheduler_key);
  const auto maintenance = std::make_shared<const mm::runtime::MemoryMaintenanceConfig>(std::move(*read));
  const std::string key = *maintenance->vector_store.scheduler_key;
  auto runner = mm::runtime::build_memory_maintenance_runner(
      {.api_key = std::nullopt, .instruction = std::nullopt, .host = std::nullopt, .config = maintenance,
       .scheduler_key = key, .vector_scheduler_key = key, .sqlite_history_enabled = true},
      mm::MemoryMaintenanceSettings({.retention_enabled = true, .dedupe_enabled = true, .lookback_days = 0,
                                     .retention_days = 30}),
      [maintenance] { return maintenance->vector_store.build_scanner(); });
  aio::EventLoop loop;
  EXPECT_FALSE(loop.run_until_complete(runner->run()));
  loop.close();

  golden::expect_golden("maintenance.requests.txt", in_process_requests(es, models, embeddings));
  golden::expect_golden("maintenance.log.txt", golden::render_logs(logs.records()));
}

}  // namespace
