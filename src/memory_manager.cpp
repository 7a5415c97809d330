#include <zelk_memory/memory_manager.hpp>

#include <variant>

#include <zelk/errors.hpp>
#include <zelk_memory/builder/build_memory_client.hpp>
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/utils/metadata.hpp>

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

MemoryManager::MemoryManager(MemoryManagerOptions options) {
  _warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  _client = _resolve_client(options);
  wire(options);
}

MemoryManager::MemoryManager(std::shared_ptr<clients::BaseMemoryClient> client, MemoryManagerOptions options) {
  _warn_deprecated_use_knowledge_graph(options.use_knowledge_graph, zelk::SourceLocation::current());
  if (!client) throw zelk::ValueError("memory client must be provided");
  _client = std::move(client);
  wire(options);
}

MemoryManager::~MemoryManager() = default;

void MemoryManager::_warn_deprecated_use_knowledge_graph(std::optional<bool> use_knowledge_graph,
                                                         zelk::SourceLocation where) {
  if (use_knowledge_graph) zelk::warn_deprecated(kUseKnowledgeGraphDeprecation, where);
}

std::shared_ptr<clients::BaseMemoryClient> MemoryManager::_resolve_client(const MemoryManagerOptions& options) {
  return builder::build_from_env({.api_key = options.api_key,
                                  .instruction = options.instruction,
                                  .host = options.host,
                                  .config = options.config});
}

void MemoryManager::wire(const MemoryManagerOptions& options) {
  _retrieval_touch_batcher.emplace(utils::retrieval::RetrievalTouchBatcherOptions{.memory_client = _client});
  // The hook refers to the batcher's state only, never to this manager.
  _retrieval_touch_batcher_finalizer.emplace(_retrieval_touch_batcher->close_action());
  _retrieval_reranking_search = _build_retrieval_reranking_search(options.config);
  // Next come the knowledge orchestrator (handed the reranking search) and the maintenance
  // registration with its release hook, when their subsystems land.
}

std::shared_ptr<const RetrievalRerankingSearch> MemoryManager::_build_retrieval_reranking_search(
    const backends::MemoryConfigInput& config) const {
  std::optional<zelk::ValueMap> payload = section_payload(config);
  if (!payload) return nullptr;
  std::optional<zelk::ValueMap> reranker_config =
      clients::retrieval_reranking::extract_retrieval_reranker_config(*payload);
  if (!reranker_config) return nullptr;
  auto reranker = std::make_shared<const RetrievalReranker>(
      zelk::Value(std::move(*reranker_config)), _client->get_retrieval_reranker_awaitable_runner());
  return std::make_shared<const RetrievalRerankingSearch>(std::move(reranker));
}

void MemoryManager::_run_finalizer(std::optional<utils::ReleaseHook>& finalizer) {
  if (finalizer && finalizer->alive()) (*finalizer)();
}

aio::Task<std::vector<Chunk>> MemoryManager::add(std::string user_id, std::string agent_id,
                                                 clients::AddOptions options) {
  options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
  // The input guardrail's verdict joins here, before any collaborator is called.
  co_return co_await _client->add(std::move(user_id), std::move(agent_id), std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::search(std::string query, clients::SearchOptions options) {
  std::vector<Chunk> results;
  if (_retrieval_reranking_search) {
    results = co_await _retrieval_reranking_search->search(_client, std::move(query), std::move(options));
  } else {
    results = co_await _client->search(std::move(query), std::move(options));
  }
  // Makes the caller's loop known to current_loop(), also on an io_context that its host runs.
  co_await aio::running_loop();
  _retrieval_touch_batcher->enqueue(utils::retrieval::extract_vector_memory_ids(results));
  co_return results;
}

aio::Task<std::vector<Chunk>> MemoryManager::list_memories(clients::ListMemoriesOptions options) {
  co_return co_await _client->list_memories(std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::delete_(clients::DeleteOptions options) {
  co_return co_await _client->delete_(std::move(options));
}

aio::Task<std::vector<Chunk>> MemoryManager::delete_by_user_query(std::string query,
                                                                  clients::DeleteByUserQueryOptions options) {
  co_return co_await _client->delete_by_user_query(std::move(query), std::move(options));
}

aio::Task<std::optional<Chunk>> MemoryManager::update(std::string memory_id, clients::UpdateOptions options) {
  options.metadata = utils::metadata::strip_reserved_memory_metadata(options.metadata);
  // The input guardrail's verdict joins here, before any collaborator is called.
  co_return co_await _client->update(std::move(memory_id), std::move(options));
}

aio::Task<void> MemoryManager::aclose() {
  co_await _retrieval_touch_batcher->aclose();
  _run_finalizer(_retrieval_touch_batcher_finalizer);
}

}  // namespace zelk_memory::memory_manager
