#include <zelk_memory/memory_manager.hpp>
#include "memory_manager_state.hpp"

#include "builder/memory_manager/validation.hpp"
#include "knowledge/builders/default_builder.hpp"
#include "knowledge/orchestration.hpp"
#include "memory_maintenance/runtime/registration.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include "guardrails/memory_input_guardrail.hpp"
#include <zelk_memory/memory_client.hpp>
#include <zelk_memory/config.hpp>
#include "utils/metadata.hpp"

namespace zelk_memory::memory_manager {

namespace {

using clients::retrieval_reranking::RetrievalReranker;
using clients::retrieval_reranking::RetrievalRerankingSearch;
using zelk_core::Chunk;

constexpr const char* kUseKnowledgeGraphDeprecation =
    "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now derived from `config`.";

// The configuration's section payload: a configuration object's to_dict(), or the mapping
// itself; none for no configuration or a value that is not a mapping.
std::optional<zelk::ValueMap> section_payload(const backends::MemoryConfigInput& config) {
  if (const auto* object = backends::config_object(config)) return object->to_dict();
  if (const auto* mapping = backends::config_mapping(config)) return *mapping;
  return std::nullopt;
}

}  // namespace

using guardrails::memory_input_guardrail::MemoryInputGuardrail;

// The build runs on a worker of the installed environment, so no writer's loop or task owns it:
// a cancelled writer stops waiting while the build runs on for the others. A build that ended in
// a cancellation clears the slot (the next write starts another); any other outcome stays.
struct MemoryManager::State::GuardrailBuild {
  enum class State { idle, building, done };

  std::mutex mutex;
  State state = State::idle;
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  std::exception_ptr error;
  std::vector<aio::detail::SuspensionPtr> waiters;

  // Under `mutex`.
  static void start(const std::shared_ptr<GuardrailBuild>& build, backends::MemoryConfigInput config) {
    build->state = State::building;
    zelk::current_env()->schedule([build, config = std::move(config)]() noexcept {
      std::shared_ptr<const MemoryInputGuardrail> guardrail;
      std::exception_ptr error;
      try {
        guardrail = guardrails::memory_input_guardrail::build_memory_input_guardrail(config);
      } catch (...) {
        error = aio::translate_cancellation(std::current_exception());
      }
      build->finish(std::move(guardrail), std::move(error));
    });
  }

  void finish(std::shared_ptr<const MemoryInputGuardrail> built, std::exception_ptr failure) {
    std::vector<aio::detail::SuspensionPtr> woken;
    std::exception_ptr wake_error;
    {
      std::lock_guard lock(mutex);
      if (failure && aio::is_cancellation(failure)) {
        state = State::idle;
        wake_error = failure;
      } else {
        state = State::done;
        guardrail = std::move(built);
        error = std::move(failure);
      }
      woken.swap(waiters);
    }
    for (const auto& waiter : woken) aio::detail::resume(waiter, wake_error);
  }
};

MemoryManager::MemoryManager(MemoryManagerOptions options) : state_(std::make_unique<State>()) {
  State::_warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  state_->client_ = State::_resolve_client(options);
  state_->wire(options);
}

MemoryManager::MemoryManager(std::shared_ptr<clients::BaseMemoryClient> client, MemoryManagerOptions options)
    : state_(std::make_unique<State>()) {
  State::_warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  if (!client) throw zelk::ValueError("memory client must be provided");
  state_->client_ = std::move(client);
  state_->wire(options);
}

MemoryManager::~MemoryManager() = default;

void MemoryManager::State::_warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph,
                                                         zelk::SourceLocation where) {
  if (use_knowledge_graph) zelk::warn_deprecated(kUseKnowledgeGraphDeprecation, where);
}

std::shared_ptr<clients::BaseMemoryClient> MemoryManager::State::_resolve_client(const MemoryManagerOptions& options) {
  return builder::build_from_env({.api_key = options.api_key,
                                  .instruction = options.instruction,
                                  .host = options.host,
                                  .config = options.config});
}

void MemoryManager::State::wire(const MemoryManagerOptions& options) {
  retrieval_touch_batcher_ = std::make_shared<utils::retrieval::RetrievalTouchBatcher>(
      utils::retrieval::RetrievalTouchBatcherOptions{.memory_client = client_});
  // The hook refers to the batcher's state only, never to this manager.
  retrieval_touch_batcher_finalizer_ = std::make_shared<utils::ReleaseHook>(retrieval_touch_batcher_->close_action());
  // Nothing of the guardrail is built here: the first write builds it.
  memory_input_guardrail_config_ = options.config;
  memory_input_guardrail_build_ = std::make_shared<GuardrailBuild>();
  retrieval_reranking_search_ = _build_retrieval_reranking_search(options.config);
  knowledge_orchestrator_ = _build_knowledge_orchestrator(options.config);
  namespace runtime = memory_maintenance::runtime;
  runtime::MemoryMaintenanceSchedulerKeys scheduler_key = runtime::register_memory_maintenance_scheduler(
      {.api_key = options.api_key, .instruction = options.instruction, .host = options.host,
       .config = options.config, .settings = options.maintenance_settings});
  if (!runtime::memory_maintenance_scheduler_key_list(scheduler_key).empty()) {
    // The hook holds the keys only, never this manager.
    memory_maintenance_scheduler_finalizer_ = std::make_shared<utils::ReleaseHook>(
        [scheduler_key = std::move(scheduler_key)] { runtime::release_memory_maintenance_scheduler(scheduler_key); });
  }
}

MemoryManager::State::Orchestrator MemoryManager::State::_build_knowledge_orchestrator(const backends::MemoryConfigInput& config) const {
  std::shared_ptr<knowledge::contracts::BaseTextToGraphExtractor> extractor;
  std::shared_ptr<knowledge::contracts::BaseKnowledgeClient> knowledge_client;
  if (const auto* object = backends::config_object(config)) {
    if (builder::memory_manager::extract_knowledge_graph_config(*object).empty()) return nullptr;
    extractor = knowledge::builders::build_default_text_to_graph_extractor(*object);
    knowledge_client = knowledge::builders::build_default_knowledge_client(*object);
  } else if (const auto* mapping = backends::config_mapping(config)) {
    const zelk::Value value(*mapping);
    if (builder::memory_manager::extract_knowledge_graph_config(value).empty()) return nullptr;
    extractor = knowledge::builders::build_default_text_to_graph_extractor(value);
    knowledge_client = knowledge::builders::build_default_knowledge_client(value);
  } else {
    return nullptr;
  }
  return std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
      client_, knowledge::orchestration::KnowledgeOrchestratorOptions{.retrieval_reranking_search = retrieval_reranking_search_,
                                                                      .text_to_graph_extractor = std::move(extractor),
                                                                      .knowledge_client = std::move(knowledge_client)});
}

std::shared_ptr<const RetrievalRerankingSearch> MemoryManager::State::_build_retrieval_reranking_search(
    const backends::MemoryConfigInput& config) const {
  std::optional<zelk::ValueMap> payload = section_payload(config);
  if (!payload) return nullptr;
  std::optional<zelk::ValueMap> reranker_config =
      clients::retrieval_reranking::extract_retrieval_reranker_config(*payload);
  if (!reranker_config) return nullptr;
  auto reranker = std::make_shared<const RetrievalReranker>(
      zelk::Value(std::move(*reranker_config)), client_->get_retrieval_reranker_awaitable_runner());
  return std::make_shared<const RetrievalRerankingSearch>(std::move(reranker));
}

aio::Task<std::shared_ptr<const MemoryInputGuardrail>> MemoryManager::State::_get_memory_input_guardrail(
    std::shared_ptr<GuardrailBuild> build, backends::MemoryConfigInput config) {
  for (;;) {
    {
      std::lock_guard lock(build->mutex);
      if (build->state == GuardrailBuild::State::done) {
        if (build->error) std::rethrow_exception(build->error);
        co_return build->guardrail;
      }
    }
    // Woken without an error when the build is done; with the build's cancellation when it was
    // cancelled. Cancelling this wait only removes this writer.
    co_await aio::detail::suspend([build, config](const aio::detail::SuspensionPtr& waiter) {
      std::lock_guard lock(build->mutex);
      if (build->state == GuardrailBuild::State::done) {
        aio::detail::resume(waiter);
        return;
      }
      aio::detail::set_cancel_hook(waiter, [build, raw = waiter.get()] {
        std::lock_guard hook_lock(build->mutex);
        std::erase_if(build->waiters, [raw](const aio::detail::SuspensionPtr& w) { return w.get() == raw; });
      });
      build->waiters.push_back(waiter);
      if (build->state == GuardrailBuild::State::idle) GuardrailBuild::start(build, config);
    });
  }
}

void MemoryManager::State::_run_finalizer(const std::shared_ptr<utils::ReleaseHook>& finalizer) {
  if (finalizer && finalizer->alive()) (*finalizer)();
}

// Each operation's frame holds shared pointers to what it uses, never the manager: a manager
// dropped while operations are pending leaves them running on the client it shared.


aio::Task<std::vector<Chunk>> MemoryManager::add(std::string user_id, std::string agent_id,
                                                 clients::AddOptions options) {
  return State::add_op(state_->client_, state_->knowledge_orchestrator_, state_->memory_input_guardrail_build_, state_->memory_input_guardrail_config_, std::move(user_id),
                std::move(agent_id), std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::State::add_op(std::shared_ptr<clients::BaseMemoryClient> client,
                                                    Orchestrator orchestrator,
                                                    std::shared_ptr<GuardrailBuild> guardrail_build,
                                                    backends::MemoryConfigInput guardrail_config,
                                                    std::string user_id, std::string agent_id,
                                                    clients::AddOptions options) {
  options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
  auto guardrail = co_await _get_memory_input_guardrail(std::move(guardrail_build), std::move(guardrail_config));
  const bool allowed = co_await guardrails::memory_input_guardrail::allow_memory_add(
      {.guardrail = guardrail, .user_id = user_id, .agent_id = agent_id, .messages = options.messages});
  if (!allowed) co_return std::vector<Chunk>{};
  if (orchestrator) co_return co_await orchestrator->add(std::move(user_id), std::move(agent_id), std::move(options));
  co_return co_await client->add(std::move(user_id), std::move(agent_id), std::move(options));
}


aio::Task<std::vector<Chunk>> MemoryManager::search(std::string query, clients::SearchOptions options) {
  return State::search_op(state_->client_, state_->knowledge_orchestrator_, state_->retrieval_reranking_search_, state_->retrieval_touch_batcher_, std::move(query),
                   std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::State::search_op(
    std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator,
    std::shared_ptr<const RetrievalRerankingSearch> reranking_search,
    std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> touch_batcher, std::string query,
    clients::SearchOptions options) {
  // Refused before anything copies the caller's tree.
  utils::metadata::check_memory_metadata(options.metadata);
  std::vector<Chunk> results;
  std::optional<std::vector<std::string>> memory_ids;
  if (orchestrator) {
    // Only the vector memories among the answer are touched, never graph facts.
    auto [rows, ids] = co_await orchestrator->search_with_memory_ids(std::move(query), std::move(options));
    results = std::move(rows);
    memory_ids = std::move(ids);
  } else if (reranking_search) {
    results = co_await reranking_search->search(client, std::move(query), std::move(options));
  } else {
    results = co_await client->search(std::move(query), std::move(options));
  }
  // Makes the caller's loop known to current_loop(), also on an io_context that its host runs.
  co_await aio::running_loop();
  // Once the manager is gone its batcher is closed and records nothing.
  touch_batcher->enqueue(memory_ids ? std::move(*memory_ids) : utils::retrieval::extract_vector_memory_ids(results));
  co_return results;
}


aio::Task<std::vector<Chunk>> MemoryManager::list_memories(clients::ListMemoriesOptions options) {
  return State::list_memories_op(state_->client_, state_->knowledge_orchestrator_, std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::State::list_memories_op(std::shared_ptr<clients::BaseMemoryClient> client,
                                                              Orchestrator orchestrator,
                                                              clients::ListMemoriesOptions options) {
  // Refused before anything copies the caller's tree.
  utils::metadata::check_memory_metadata(options.metadata);
  if (orchestrator) co_return co_await orchestrator->list_memories(std::move(options));
  co_return co_await client->list_memories(std::move(options));
}


aio::Task<std::vector<Chunk>> MemoryManager::delete_(clients::DeleteOptions options) {
  return State::delete_op(state_->client_, state_->knowledge_orchestrator_, std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::State::delete_op(std::shared_ptr<clients::BaseMemoryClient> client,
                                                       Orchestrator orchestrator,
                                                       clients::DeleteOptions options) {
  // Refused before anything copies the caller's tree.
  utils::metadata::check_memory_metadata(options.metadata);
  if (orchestrator) co_return co_await orchestrator->delete_(std::move(options));
  co_return co_await client->delete_(std::move(options));
}


aio::Task<std::vector<Chunk>> MemoryManager::delete_by_user_query(std::string query,
                                                                  clients::DeleteByUserQueryOptions options) {
  return State::delete_by_user_query_op(state_->client_, state_->knowledge_orchestrator_, std::move(query), std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::State::delete_by_user_query_op(
    std::shared_ptr<clients::BaseMemoryClient> client, Orchestrator orchestrator, std::string query,
    clients::DeleteByUserQueryOptions options) {
  // Refused before anything copies the caller's tree.
  utils::metadata::check_memory_metadata(options.metadata);
  if (orchestrator) co_return co_await orchestrator->delete_by_user_query(std::move(query), std::move(options));
  co_return co_await client->delete_by_user_query(std::move(query), std::move(options));
}


aio::Task<std::optional<Chunk>> MemoryManager::update(std::string memory_id, clients::UpdateOptions options) {
  return State::update_op(state_->client_, state_->knowledge_orchestrator_, state_->memory_input_guardrail_build_, state_->memory_input_guardrail_config_, std::move(memory_id),
                   std::move(options));
}

aio::Task<std::optional<Chunk>> MemoryManager::State::update_op(std::shared_ptr<clients::BaseMemoryClient> client,
                                                         Orchestrator orchestrator,
                                                         std::shared_ptr<GuardrailBuild> guardrail_build,
                                                         backends::MemoryConfigInput guardrail_config,
                                                         std::string memory_id, clients::UpdateOptions options) {
  options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
  auto guardrail = co_await _get_memory_input_guardrail(std::move(guardrail_build), std::move(guardrail_config));
  const bool allowed = co_await guardrails::memory_input_guardrail::allow_memory_update(
      {.guardrail = guardrail, .user_id = options.user_id, .agent_id = options.agent_id,
       .new_content = options.new_content});
  if (!allowed) co_return std::nullopt;
  if (orchestrator) co_return co_await orchestrator->update(std::move(memory_id), std::move(options));
  co_return co_await client->update(std::move(memory_id), std::move(options));
}


aio::Task<void> MemoryManager::aclose() {
  return State::aclose_op(state_->retrieval_touch_batcher_, state_->retrieval_touch_batcher_finalizer_, state_->memory_maintenance_scheduler_finalizer_);
}

aio::Task<void> MemoryManager::State::aclose_op(std::shared_ptr<utils::retrieval::RetrievalTouchBatcher> touch_batcher,
                                         std::weak_ptr<utils::ReleaseHook> touch_batcher_finalizer,
                                         std::weak_ptr<utils::ReleaseHook> maintenance_finalizer) {
  co_await touch_batcher->aclose();
  // A manager that went meanwhile ran its hooks with its destruction.
  _run_finalizer(touch_batcher_finalizer.lock());
  _run_finalizer(maintenance_finalizer.lock());
}

}  // namespace zelk_memory::memory_manager
