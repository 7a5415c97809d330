#include "knowledge/retrieval/hybrid_retrieval.hpp"

#include <algorithm>
#include <span>
#include <tuple>
#include <unordered_set>

#include <zelk/aio/gather.hpp>
#include <zelk/py/text.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/utils.hpp"
#include "knowledge/constants.hpp"

namespace zelk_memory::knowledge::retrieval {

namespace {

using Chunks = std::vector<zelk_core::Chunk>;
using Facts = std::vector<models::KnowledgeFact>;

constexpr std::int64_t kDefaultKnowledgeTopK = 10;

bool names_someone(const std::optional<std::string>& id) { return id && !zelk::py::strip(*id).empty(); }

Chunks first(Chunks chunks, std::int64_t count) {
  chunks.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(chunks.size()))));
  return chunks;
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

zelk::aio::Task<Chunks> search_memories(HybridMemoryRetrieverParts parts, std::string query,
                                        HybridSearchOptions options) {
  if (parts.retrieval_reranking_search)
    co_return co_await parts.retrieval_reranking_search->search(parts.memory_client, std::move(query),
                                                                std::move(options));
  co_return co_await parts.memory_client->search(std::move(query), std::move(options));
}

}  // namespace

double _normalize_chunk_score(const zelk_core::Chunk& chunk) {
  return chunk.score.value_or(DEFAULT_MEMORY_SCORE);
}

bool _is_important_chunk(const zelk_core::Chunk& chunk) {
  if (!chunk.metadata.is_object()) return false;
  const auto it = chunk.metadata.find(KG_IMPORTANCE_METADATA_KEY);
  if (it == chunk.metadata.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return zelk::py::lower(zelk::py::strip(it->get_ref<const std::string&>())) == "true";
  return false;
}

bool _is_relational_query(const std::string& query) {
  const std::string lowered = zelk::py::lower(query);
  return std::any_of(RELATIONAL_QUERY_TERMS.begin(), RELATIONAL_QUERY_TERMS.end(),
                     [&](std::string_view term) { return lowered.find(term) != std::string::npos; });
}

std::pair<Chunks, std::vector<std::string>> _with_returned_memory_ids(Chunks chunks, const Chunks& memory_chunks) {
  std::unordered_set<std::string> memory_ids;
  for (const auto& chunk : memory_chunks)
    if (!chunk.id.empty()) memory_ids.insert(chunk.id);
  std::vector<std::string> returned;
  std::unordered_set<std::string> taken;
  for (const auto& chunk : chunks)
    if (memory_ids.count(chunk.id) > 0 && taken.insert(chunk.id).second) returned.push_back(chunk.id);
  return {std::move(chunks), std::move(returned)};
}

HybridMemoryRetriever::HybridMemoryRetriever(HybridMemoryRetrieverParts parts)
    : parts_(std::move(parts)), logger_(zelk_core::LoggerManager().get_logger("HybridMemoryRetriever")) {}

Chunks HybridMemoryRetriever::_boost_memory_chunks(const Chunks& chunks, bool include_important) {
  Chunks boosted;
  boosted.reserve(chunks.size());
  for (const auto& chunk : chunks) {
    double score = _normalize_chunk_score(chunk);
    if (include_important && _is_important_chunk(chunk)) score += IMPORTANT_MEMORY_BOOST;
    auto copy = chunk;
    copy.score = score;
    boosted.push_back(std::move(copy));
  }
  return boosted;
}

std::pair<Chunks, Chunks> HybridMemoryRetriever::_partition_memory_chunks(const Chunks& chunks) {
  std::pair<Chunks, Chunks> parts;
  for (const auto& chunk : chunks) (_is_important_chunk(chunk) ? parts.second : parts.first).push_back(chunk);
  return parts;
}

Chunks HybridMemoryRetriever::_boost_knowledge_chunks(const std::string& query, const Facts& facts) {
  Chunks chunks;
  if (facts.empty()) return chunks;
  const bool relational = _is_relational_query(query);
  for (const auto& fact : facts) {
    double score = fact.score().value_or(DEFAULT_MEMORY_SCORE);
    if (relational) score += RELATIONAL_QUERY_BOOST;
    auto fields = fact.fields();
    fields.score = score;
    chunks.push_back(models::KnowledgeFact(std::move(fields)).to_chunk());
  }
  return chunks;
}

zelk::aio::Task<Facts> HybridMemoryRetriever::_search_knowledge(std::string query, std::optional<std::string> user_id,
                                                                std::optional<std::string> agent_id,
                                                                std::optional<zelk::Json> metadata,
                                                                std::int64_t top_k) const {
  auto parts = parts_;
  if (!names_someone(user_id) && !names_someone(agent_id)) co_return Facts{};
  auto seeds = co_await parts.seed_resolver->resolve(
      query, {.user_id = user_id, .agent_id = agent_id, .metadata = metadata, .top_k = top_k});
  if (seeds.empty()) co_return Facts{};
  co_return co_await parts.knowledge_client->traverse(
      std::move(seeds), {.user_id = user_id, .agent_id = agent_id, .metadata = metadata, .top_k = top_k});
}

zelk::aio::Task<std::pair<Chunks, std::vector<std::string>>> HybridMemoryRetriever::search_with_memory_ids(
    std::string query, HybridSearchOptions options) const {
  auto parts = parts_;
  auto logger = logger_;
  const std::int64_t knowledge_top_k = options.top_k && *options.top_k != 0 ? *options.top_k : kDefaultKnowledgeTopK;
  auto [memory_outcome, knowledge_outcome] = co_await zelk::aio::gather_settled(
      search_memories(parts, query, options),
      _search_knowledge(query, options.user_id, options.agent_id, options.metadata, knowledge_top_k));
  Chunks memory_chunks = memory_outcome.has_value() ? std::move(memory_outcome.value()) : Chunks{};
  Facts facts = knowledge_outcome.has_value() ? std::move(knowledge_outcome.value()) : Facts{};
  if (!memory_outcome.has_value())
    logger->warning("Memory retrieval failed for user_id=%s agent_id=%s: %s", options.user_id, options.agent_id,
                    describe(memory_outcome.error()));
  if (!knowledge_outcome.has_value())
    logger->warning("Knowledge retrieval failed for user_id=%s agent_id=%s: %s", options.user_id, options.agent_id,
                    describe(knowledge_outcome.error()));

  const Chunks boosted = _boost_memory_chunks(memory_chunks, options.include_important);
  const Chunks knowledge = _boost_knowledge_chunks(query, facts);
  Chunks final_chunks;
  if (!options.top_k) {
    final_chunks = clients::utils::merge_and_dedupe_chunks({boosted, knowledge});
  } else if (!options.include_important) {
    final_chunks = first(clients::utils::merge_and_dedupe_chunks({boosted, knowledge}), *options.top_k);
  } else {
    auto [regular, important] = _partition_memory_chunks(boosted);
    const Chunks limited = first(clients::utils::merge_and_dedupe_chunks({regular, knowledge}), *options.top_k);
    final_chunks = clients::utils::merge_and_dedupe_chunks({limited, important});
  }
  co_return _with_returned_memory_ids(std::move(final_chunks), memory_chunks);
}

zelk::aio::Task<Chunks> HybridMemoryRetriever::search(std::string query, HybridSearchOptions options) const {
  auto result = co_await search_with_memory_ids(std::move(query), std::move(options));
  co_return std::move(result.first);
}

}  // namespace zelk_memory::knowledge::retrieval
