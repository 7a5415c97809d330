#pragma once
// One search over memories and knowledge-graph facts together. The memory search (through the
// retrieval reranking search when one is held) and the graph search (seed resolution, then
// traversal) run side by side; a side that fails contributes nothing and logs a warning. Both
// results go on one score scale (important memories +0.25 when asked for, every fact +0.15 for
// a relational query), are merged and deduplicated by score, and cut to top_k while important
// memories are kept beyond the cut.
//
// A search that names neither a user nor an agent gets no facts, and neither the resolver nor
// the graph is asked: the memory side answers nothing for it either, and a graph search without
// an owner would show every user's knowledge.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelk_core/chunk.hpp>
#include <zelk_memory/memory_client.hpp>
#include "clients/retrieval_reranking.hpp"
#include "knowledge/contracts/base.hpp"

namespace zelk_core {
class Logger;
}

namespace zelk_memory::knowledge::retrieval {

using HybridSearchOptions = clients::SearchOptions;

struct HybridMemoryRetrieverParts {
  std::shared_ptr<clients::BaseMemoryClient> memory_client;
  std::shared_ptr<contracts::BaseKnowledgeClient> knowledge_client;
  std::shared_ptr<const clients::retrieval_reranking::RetrievalRerankingSearch> retrieval_reranking_search;  // or null
  std::shared_ptr<contracts::BaseKnowledgeSeedResolver> seed_resolver;
};

class HybridMemoryRetriever {
 public:
  explicit HybridMemoryRetriever(HybridMemoryRetrieverParts parts);

  // The final chunks, and the ids of those that came from the memory side (in result order).
  zelk::aio::Task<std::pair<std::vector<zelk_core::Chunk>, std::vector<std::string>>> search_with_memory_ids(
      std::string query, HybridSearchOptions options = {}) const;
  zelk::aio::Task<std::vector<zelk_core::Chunk>> search(std::string query, HybridSearchOptions options = {}) const;

  // The graph search alone: seeds, then traversal (no traversal without seeds).
  zelk::aio::Task<std::vector<models::KnowledgeFact>> _search_knowledge(std::string query,
                                                                        std::optional<std::string> user_id,
                                                                        std::optional<std::string> agent_id,
                                                                        std::optional<zelk::Json> metadata,
                                                                        std::int64_t top_k) const;

  // Scored copies; an important memory gains IMPORTANT_MEMORY_BOOST when include_important.
  static std::vector<zelk_core::Chunk> _boost_memory_chunks(const std::vector<zelk_core::Chunk>& chunks,
                                                            bool include_important);
  // (regular, important), each in input order.
  static std::pair<std::vector<zelk_core::Chunk>, std::vector<zelk_core::Chunk>> _partition_memory_chunks(
      const std::vector<zelk_core::Chunk>& chunks);
  // One chunk per fact; every fact gains RELATIONAL_QUERY_BOOST for a relational query.
  static std::vector<zelk_core::Chunk> _boost_knowledge_chunks(const std::string& query,
                                                               const std::vector<models::KnowledgeFact>& facts);

 private:
  HybridMemoryRetrieverParts parts_;
  std::shared_ptr<zelk_core::Logger> logger_;
};

// The score as a real; DEFAULT_MEMORY_SCORE when there is none.
double _normalize_chunk_score(const zelk_core::Chunk& chunk);
// "is_important" is true, or a text that reads "true" once trimmed and lower-cased.
bool _is_important_chunk(const zelk_core::Chunk& chunk);
// The lower-cased query holds one of RELATIONAL_QUERY_TERMS (as a substring).
bool _is_relational_query(const std::string& query);
// The chunks unchanged, and the ids among them of memory chunks, each once, in order.
std::pair<std::vector<zelk_core::Chunk>, std::vector<std::string>> _with_returned_memory_ids(
    std::vector<zelk_core::Chunk> chunks, const std::vector<zelk_core::Chunk>& memory_chunks);

}  // namespace zelk_memory::knowledge::retrieval
