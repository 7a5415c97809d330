/*
 * Builds a memory manager and routes its operations. Either constructor resolves the configuration
 * once; the first also builds the client from it. Each then wires a retrieval touch batcher, a
 * guardrail build that the first write starts, an optional reranking search, an optional knowledge
 * orchestrator and the maintenance scheduler registration. Writes strip reserved metadata and pass
 * the guardrail; reads and deletes check metadata first. Every operation goes to the orchestrator
 * when one was built, else to the client, and each search queues the memory ids it returned with
 * the batcher. Destruction and aclose run the release hooks of the batcher and the maintenance
 * registration.
 */
#include <zelk_memory/memory_manager.hpp>
#include "memory_manager_state.hpp"

#include "builder/resolved_client.hpp"
#include "config/resolved.hpp"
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

// Emitted whenever the option was given at all.
constexpr const char* kUseKnowledgeGraphDeprecation =
    "`use_knowledge_graph` is deprecated and ignored. Knowledge graph activation is now derived from `config`.";

}  // namespace

using guardrails::memory_input_guardrail::MemoryInputGuardrail;

// The build runs on a worker of the installed environment, so no writer's loop or task owns it:
// a cancelled writer stops waiting while the build runs on for the others. A build that ended in
// a cancellation clears the slot (the next write starts another); any other outcome stays.
struct MemoryManager::State::GuardrailBuild {
  // idle → building → done; only a cancelled build goes back to idle, so a failed or finished
  // build is never repeated.
  enum class State { idle, building, done };

  explicit GuardrailBuild(zelk::ValueMap section) : section(std::move(section)) {}

  // The configuration's "memory_input_guardrail" option; read-only.
  const zelk::ValueMap section;
  // Guards state, guardrail, error and waiters; the worker's finish, every awaiting writer and
  // every cancel hook take it.
  std::mutex mutex;
  State state = State::idle;
  // Meaningful only once state is done; null when the build returned none or failed.
  std::shared_ptr<const MemoryInputGuardrail> guardrail;
  // A failure other than cancellation, rethrown to this and every later writer.
  std::exception_ptr error;
  // Writers suspended until finish; each cancel hook erases only its own entry.
  std::vector<aio::detail::SuspensionPtr> waiters;

  // Under `mutex`.
  static void start(const std::shared_ptr<GuardrailBuild>& build) {
    // Set before scheduling, under the same lock, so a writer arriving next sees building and only
    // queues itself.
    build->state = State::building;
    // The task holds the build by shared pointer, so the build lives until finish even when the
    // manager and every writer are gone.
    zelk::current_env()->schedule([build]() noexcept {
      std::shared_ptr<const MemoryInputGuardrail> guardrail;
      std::exception_ptr error;
      try {
        // Runs outside the mutex, so writers can still queue or be cancelled while it builds.
        guardrail = guardrails::memory_input_guardrail::build_memory_input_guardrail(build->section);
      } catch (...) {
        // The exception is kept, not thrown on the worker, so finish always runs and every waiter
        // is woken.
        error = aio::translate_cancellation(std::current_exception());
      }
      build->finish(std::move(guardrail), std::move(error));
    });
  }

  // Records the outcome under the lock, then wakes the waiters after releasing it, so no waiter is
  // resumed while the mutex is held.
  void finish(std::shared_ptr<const MemoryInputGuardrail> built, std::exception_ptr failure) {
    std::vector<aio::detail::SuspensionPtr> woken;
    std::exception_ptr wake_error;
    {
      std::lock_guard lock(mutex);
      // A cancelled build returns to idle and hands its cancellation to the woken writers as their
      // error; the next writer that awaits starts a fresh build.
      if (failure && aio::is_cancellation(failure)) {
        state = State::idle;
        wake_error = failure;
      } else {
        // Success and ordinary failure are final: every later writer gets this same guardrail or
        // this same rethrown error.
        state = State::done;
        guardrail = std::move(built);
        error = std::move(failure);
      }
      // All current waiters are taken at once; a writer arriving after this reads the new state
      // and does not join this round.
      woken.swap(waiters);
    }
    // wake_error is null except after a cancellation, so a woken writer loops back and reads the
    // recorded outcome.
    for (const auto& waiter : woken) aio::detail::resume(waiter, wake_error);
  }
};

MemoryManager::MemoryManager(MemoryManagerOptions options) : state_(std::make_shared<State>()) {
  State::_warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  // Resolved once; the client builder and wire both receive this same resolved value.
  const config::ResolvedMemoryConfig resolved = config::resolve_memory_config(options.config);
  state_->client_ = builder::build_resolved_client(
      resolved, {.api_key = options.api_key, .instruction = options.instruction, .host = options.host});
  state_->wire(options, resolved);
}

// Uses the caller's client instead of building one from the configuration; the rest of the wiring
// is the same.
MemoryManager::MemoryManager(std::shared_ptr<clients::BaseMemoryClient> client, MemoryManagerOptions options)
    : state_(std::make_shared<State>()) {
  State::_warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  // Checked after the deprecation warning and before anything is stored, so a null client still
  // warns first and then throws.
  if (!client) throw zelk::ValueError("memory client must be provided");
  state_->client_ = std::move(client);
  // The configuration is still resolved, for the guardrail, reranking, knowledge and maintenance
  // wiring.
  state_->wire(options, config::resolve_memory_config(options.config));
}

MemoryManager::~MemoryManager() {
  // Pending operations may hold the state a while longer; the hooks go with the manager, in the
  // order of a state destroyed with it, each error dropped as a hook's own destruction drops it.
  for (const auto* hook : {&state_->memory_maintenance_scheduler_finalizer_, &state_->retrieval_touch_batcher_finalizer_}) {
    // _run_finalizer skips a null hook, as the maintenance one is when nothing was registered, and
    // one that is no longer alive.
    try {
      State::_run_finalizer(*hook);
    } catch (...) {
    }
  }
}

void MemoryManager::State::_warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph,
                                                         zelk::SourceLocation where) {
  // The optional converts to true when it holds a value, so an explicit false warns as well; only
  // an unset option stays silent.
  if (use_knowledge_graph) zelk::warn_deprecated(kUseKnowledgeGraphDeprecation, where);
}

void MemoryManager::State::wire(const MemoryManagerOptions& options, const config::ResolvedMemoryConfig& config) {
  // Takes client_, so client_ must be set before wire runs, as both constructors ensure.
  retrieval_touch_batcher_ = std::make_shared<utils::retrieval::RetrievalTouchBatcher>(
      utils::retrieval::RetrievalTouchBatcherOptions{.memory_client = client_});
  // The hook refers to the batcher's state only, never to this manager.
  retrieval_touch_batcher_finalizer_ = std::make_shared<utils::ReleaseHook>(retrieval_touch_batcher_->close_action());
  // Nothing of the guardrail is built here: the first write builds it.
  memory_input_guardrail_build_ = std::make_shared<GuardrailBuild>(config.memory_input_guardrail);
  // Must come before the orchestrator, which receives retrieval_reranking_search_ in its options.
  retrieval_reranking_search_ = _build_retrieval_reranking_search(config);
  knowledge_orchestrator_ = _build_knowledge_orchestrator(config);
  namespace runtime = memory_maintenance::runtime;
  runtime::MemoryMaintenanceSchedulerKeys scheduler_key = runtime::register_memory_maintenance_scheduler(
      {.api_key = options.api_key, .instruction = options.instruction, .host = options.host,
       .config = runtime::read_memory_maintenance_config(config), .settings = options.maintenance_settings});
  // The release hook exists only when registration produced at least one key; otherwise the field
  // stays null.
  if (!runtime::memory_maintenance_scheduler_key_list(scheduler_key).empty()) {
    // The hook holds the keys only, never this manager.
    memory_maintenance_scheduler_finalizer_ = std::make_shared<utils::ReleaseHook>(
        [scheduler_key = std::move(scheduler_key)] { runtime::release_memory_maintenance_scheduler(scheduler_key); });
  }
}

MemoryManager::State::Orchestrator MemoryManager::State::_build_knowledge_orchestrator(
    const config::ResolvedMemoryConfig& config) const {
  // Without an orchestrator, every operation goes straight to the client, or to the reranking
  // search for searches.
  if (config.knowledge_graph.empty()) return nullptr;
  namespace builders = knowledge::builders;
  // The extractor and the knowledge client are both read from the same "knowledge_graph" option.
  auto extractor =
      builders::build_default_text_to_graph_extractor(builders::read_text_to_graph_settings(config.knowledge_graph));
  auto knowledge_client =
      builders::build_default_knowledge_client(builders::read_graph_data_store_settings(config.knowledge_graph));
  // The orchestrator shares this manager's client and reranking search, so the two routes reach
  // the same vector store.
  return std::make_shared<knowledge::orchestration::MemoryKnowledgeOrchestrator>(
      client_, knowledge::orchestration::KnowledgeOrchestratorOptions{.retrieval_reranking_search = retrieval_reranking_search_,
                                                                      .text_to_graph_extractor = std::move(extractor),
                                                                      .knowledge_client = std::move(knowledge_client)});
}

std::shared_ptr<const RetrievalRerankingSearch> MemoryManager::State::_build_retrieval_reranking_search(
    const config::ResolvedMemoryConfig& config) const {
  const zelk::ValueMap* payload = config.payload();
  // No payload means no reranker, and searches go to the client directly.
  if (payload == nullptr) return nullptr;
  std::optional<zelk::ValueMap> reranker_config =
      clients::retrieval_reranking::extract_retrieval_reranker_config(*payload);
  if (!reranker_config) return nullptr;
  // The reranker runs its awaitables through the client's own runner.
  auto reranker = std::make_shared<const RetrievalReranker>(
      zelk::Value(std::move(*reranker_config)), client_->get_retrieval_reranker_awaitable_runner());
  return std::make_shared<const RetrievalRerankingSearch>(std::move(reranker));
}

aio::Task<std::shared_ptr<const MemoryInputGuardrail>> MemoryManager::State::_get_memory_input_guardrail(
    std::shared_ptr<GuardrailBuild> build) {
  // Each pass reads the state afresh: a wake after success or ordinary failure leads back here,
  // and a cancelled build ends the loop by throwing from the await.
  for (;;) {
    {
      std::lock_guard lock(build->mutex);
      if (build->state == GuardrailBuild::State::done) {
        // Thrown while the lock guard is held; unwinding releases the mutex.
        if (build->error) std::rethrow_exception(build->error);
        co_return build->guardrail;
      }
    }
    // Woken without an error when the build is done; with the build's cancellation when it was
    // cancelled. Cancelling this wait only removes this writer.
    co_await aio::detail::suspend([build](const aio::detail::SuspensionPtr& waiter) {
      // Checked again under the lock, because the build may have finished between the first check
      // and this suspension; resuming at once avoids waiting for a finish that has already run.
      std::lock_guard lock(build->mutex);
      if (build->state == GuardrailBuild::State::done) {
        aio::detail::resume(waiter);
        return;
      }
      // Matched by raw pointer, so cancelling one writer removes its entry alone and leaves the
      // build running for the others.
      aio::detail::set_cancel_hook(waiter, [build, raw = waiter.get()] {
        std::lock_guard hook_lock(build->mutex);
        std::erase_if(build->waiters, [raw](const aio::detail::SuspensionPtr& w) { return w.get() == raw; });
      });
      // Queued while holding the mutex that finish needs, so finish cannot swap the list before
      // this waiter is in it.
      build->waiters.push_back(waiter);
      // Only the first writer, or the first after a cancelled build, starts the build; while it is
      // building, writers only wait.
      if (build->state == GuardrailBuild::State::idle) GuardrailBuild::start(build);
    });
  }
}

void MemoryManager::State::_run_finalizer(const std::shared_ptr<utils::ReleaseHook>& finalizer) {
  if (finalizer && finalizer->alive()) (*finalizer)();
}

// Each operation is one coroutine whose frame holds the manager's state, never the manager: a
// manager dropped while operations are pending leaves them running on what it wired.

aio::Task<std::vector<Chunk>> MemoryManager::add(std::string user_id, std::string agent_id,
                                                 clients::AddOptions options) {
  return [](std::shared_ptr<const State> state, std::string user_id, std::string agent_id,
            clients::AddOptions options) -> aio::Task<std::vector<Chunk>> {
    // Reserved keys are removed before the guardrail sees the write.
    options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
    auto guardrail = co_await State::_get_memory_input_guardrail(state->memory_input_guardrail_build_);
    const bool allowed = co_await guardrails::memory_input_guardrail::allow_memory_add(
        {.guardrail = guardrail, .user_id = user_id, .agent_id = agent_id, .messages = options.messages});
    // A refused add returns an empty list, not an error.
    if (!allowed) co_return std::vector<Chunk>{};
    // When an orchestrator exists it takes the write instead of the client.
    if (state->knowledge_orchestrator_) {
      co_return co_await state->knowledge_orchestrator_->add(std::move(user_id), std::move(agent_id), std::move(options));
    }
    co_return co_await state->client_->add(std::move(user_id), std::move(agent_id), std::move(options));
  }(state_, std::move(user_id), std::move(agent_id), std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::search(std::string query, clients::SearchOptions options) {
  return [](std::shared_ptr<const State> state, std::string query,
            clients::SearchOptions options) -> aio::Task<std::vector<Chunk>> {
    // Refused before anything copies the caller's tree.
    utils::metadata::check_memory_metadata(options.metadata);
    std::vector<Chunk> results;
    std::optional<std::vector<std::string>> memory_ids;
    // Only this route supplies memory ids; the others leave memory_ids unset.
    if (state->knowledge_orchestrator_) {
      // Only the vector memories among the answer are touched, never graph facts.
      auto [rows, ids] =
          co_await state->knowledge_orchestrator_->search_with_memory_ids(std::move(query), std::move(options));
      results = std::move(rows);
      memory_ids = std::move(ids);
    } else if (state->retrieval_reranking_search_) {
      results = co_await state->retrieval_reranking_search_->search(state->client_, std::move(query), std::move(options));
    } else {
      results = co_await state->client_->search(std::move(query), std::move(options));
    }
    // Makes the caller's loop known to current_loop(), also on an io_context that its host runs.
    co_await aio::running_loop();
    // Once the manager is gone its batcher is closed and records nothing.
    state->retrieval_touch_batcher_->enqueue(memory_ids ? std::move(*memory_ids)
                                                        : utils::retrieval::extract_vector_memory_ids(results));
    co_return results;
  }(state_, std::move(query), std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::list_memories(clients::ListMemoriesOptions options) {
  return [](std::shared_ptr<const State> state, clients::ListMemoriesOptions options) -> aio::Task<std::vector<Chunk>> {
    // Refused before anything copies the caller's tree.
    utils::metadata::check_memory_metadata(options.metadata);
    // The same routing as in the other operations: the orchestrator when built, else the client.
    if (state->knowledge_orchestrator_) co_return co_await state->knowledge_orchestrator_->list_memories(std::move(options));
    co_return co_await state->client_->list_memories(std::move(options));
  }(state_, std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::delete_(clients::DeleteOptions options) {
  return [](std::shared_ptr<const State> state, clients::DeleteOptions options) -> aio::Task<std::vector<Chunk>> {
    // Refused before anything copies the caller's tree.
    utils::metadata::check_memory_metadata(options.metadata);
    if (state->knowledge_orchestrator_) co_return co_await state->knowledge_orchestrator_->delete_(std::move(options));
    co_return co_await state->client_->delete_(std::move(options));
  }(state_, std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::delete_by_user_query(std::string query,
                                                                  clients::DeleteByUserQueryOptions options) {
  return [](std::shared_ptr<const State> state, std::string query,
            clients::DeleteByUserQueryOptions options) -> aio::Task<std::vector<Chunk>> {
    // Refused before anything copies the caller's tree.
    utils::metadata::check_memory_metadata(options.metadata);
    if (state->knowledge_orchestrator_) {
      co_return co_await state->knowledge_orchestrator_->delete_by_user_query(std::move(query), std::move(options));
    }
    co_return co_await state->client_->delete_by_user_query(std::move(query), std::move(options));
  }(state_, std::move(query), std::move(options));
}

aio::Task<std::optional<Chunk>> MemoryManager::update(std::string memory_id, clients::UpdateOptions options) {
  return [](std::shared_ptr<const State> state, std::string memory_id,
            clients::UpdateOptions options) -> aio::Task<std::optional<Chunk>> {
    // Reserved keys are stripped before the guardrail checks the new content.
    options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
    auto guardrail = co_await State::_get_memory_input_guardrail(state->memory_input_guardrail_build_);
    const bool allowed = co_await guardrails::memory_input_guardrail::allow_memory_update(
        {.guardrail = guardrail, .user_id = options.user_id, .agent_id = options.agent_id,
         .new_content = options.new_content});
    // A refused update returns none, not an error.
    if (!allowed) co_return std::nullopt;
    if (state->knowledge_orchestrator_) {
      co_return co_await state->knowledge_orchestrator_->update(std::move(memory_id), std::move(options));
    }
    co_return co_await state->client_->update(std::move(memory_id), std::move(options));
  }(state_, std::move(memory_id), std::move(options));
}

aio::Task<void> MemoryManager::aclose() {
  return [](std::shared_ptr<const State> state) -> aio::Task<void> {
    // The batcher's own aclose is awaited before its hook runs; the batcher goes first here, while
    // the destructor runs the maintenance hook first.
    co_await state->retrieval_touch_batcher_->aclose();
    // A manager that went meanwhile ran its hooks with its destruction.
    State::_run_finalizer(state->retrieval_touch_batcher_finalizer_);
    State::_run_finalizer(state->memory_maintenance_scheduler_finalizer_);
  }(state_);
}

}  // namespace zelk_memory::memory_manager
