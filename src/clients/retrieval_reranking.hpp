#pragma once
// Reranking of search results by embedding similarity, done in the library after the memory
// backend has answered.
//
// RetrievalReranker reads the "reranker" section of the public configuration
// ({"provider": "zelk_retrieval_similarity", "config": {"em_invoker", "top_k", "invoke_kwargs"}}),
// knows how many candidates to ask the backend for and how many to keep, and reorders records
// through the similarity reranker of zelk_retrieval. RetrievalRerankingSearch is the search
// road built on it: it asks the client given per call for the candidates, reranks the query
// hits when asked to, falls back to the backend's order when reranking fails in a handled
// way, and can merge the important memories in.
//
//   auto reranker = std::make_shared<RetrievalReranker>(*extract_retrieval_reranker_config(payload));
//   RetrievalRerankingSearch search(reranker);
//   auto hits = co_await search.search(client, "tea", {.user_id = "u1", .rerank = true});
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_core/detail/logger.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_memory/memory_client.hpp>

namespace zelk_memory::clients::retrieval_reranking {

namespace aio = zelk::aio;

// Factor by which the backend candidate count grows when reranking.
inline constexpr std::int64_t RETRIEVAL_RERANKER_CANDIDATE_MULTIPLIER = 2;
// Page size of the important-memory listing merged into a search.
inline constexpr std::int64_t DEFAULT_IMPORTANT_MEMORIES_PAGE_SIZE = 100;

// A copy of the payload's "reranker" section when it is a map whose "provider" is exactly
// "zelk_retrieval_similarity", else none; the section's EM invoker is shared, not copied.
// Its "config" is not checked here.
std::optional<zelk::ValueMap> extract_retrieval_reranker_config(const zelk::ValueMap& payload);

namespace detail {

// An EM invoker that adds configured invocation arguments to every call and, given a runner,
// resolves the wrapped invoker's call on the runner from a worker thread, so that it runs on
// the memory client's own loop while the caller's loop stays free.
class BoundInvokeKwargsEMInvoker : public zelk_inference::BaseEMInvoker {
 public:
  BoundInvokeKwargsEMInvoker(std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
                             zelk::ValueMap invoke_kwargs,
                             std::optional<AwaitableRunner> run_awaitable = std::nullopt);
  std::string type_name() const override { return "_BoundInvokeKwargsEMInvoker"; }

  aio::Task<std::vector<zelk_inference::Vector>> invoke(std::vector<std::string> contents,
                                                        zelk_inference::EMInvokeOptions options = {}) override;

  // The configured hyperparameters (every key but "trace_attributes") and trace attributes,
  // each with the call's own entries written over them key by key; a map left empty is not
  // set, so the wrapped invoker applies its own defaults.
  zelk_inference::EMInvokeOptions _merged_invoke_kwargs(
      const std::optional<zelk::ValueMap>& hyperparameters,
      const std::optional<zelk::ValueMap>& trace_attributes) const;

 private:
  std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker_;
  zelk::ValueMap invoke_kwargs_;
  std::optional<AwaitableRunner> run_awaitable_;
};

}  // namespace detail

// Held by a shared pointer, a reranker (and a reranking search) stays alive while its
// operations are pending.
class RetrievalReranker : public std::enable_shared_from_this<RetrievalReranker> {
 public:
  // `reranker_config` is the "reranker" section. ValueError, checked in this order:
  // "retrieval reranker config must be a dict", "unsupported retrieval reranker provider",
  // "retrieval reranker config section must be a dict", "retrieval similarity reranker
  // requires an em_invoker with a callable 'invoke' method" (no EM invoker under
  // "em_invoker"), "retrieval similarity reranker top_k must be an integer",
  // "retrieval similarity reranker invoke_kwargs must be a dict", "retrieval similarity
  // reranker invoke_kwargs.trace_attributes must be a mapping". `run_awaitable` is the memory
  // client's runner, or none to resolve embedding calls on the caller's loop.
  explicit RetrievalReranker(const zelk::Value& reranker_config,
                             std::optional<AwaitableRunner> run_awaitable = std::nullopt);

  // "zelk_retrieval_similarity".
  const std::string provider;

  // Twice the request when reranking and a request is given, else the request unchanged.
  std::optional<std::int64_t> candidate_top_k(std::optional<std::int64_t> requested_top_k,
                                              bool rerank) const;
  // The smaller of the request and the configured "top_k"; either alone when the other is none.
  std::optional<std::int64_t> effective_output_top_k(std::optional<std::int64_t> requested_top_k) const;

  // The records reordered by similarity to the query and cut to the output limit. Fewer than
  // two records are only cut, without any embedding. Errors of the similarity reranker, the
  // EM invoker and the runner propagate.
  aio::Task<std::vector<zelk_core::Chunk>> rerank(std::string query, std::vector<zelk_core::Chunk> chunks,
                                                  std::optional<std::int64_t> requested_top_k) const;

  // The leading `top_k` records, as a slice ending at `top_k`: none keeps all, 0 none, and a
  // negative value drops that many from the end.
  static std::vector<zelk_core::Chunk> trim_chunks(std::vector<zelk_core::Chunk> chunks,
                                                   std::optional<std::int64_t> top_k);

  // The invoker handed to the similarity reranker: the configured one itself when there are
  // neither invocation defaults nor a runner, else a new wrapper around it.
  std::shared_ptr<zelk_inference::BaseEMInvoker> _resolved_em_invoker() const;

 private:
  std::optional<std::int64_t> configured_top_k_;
  std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker_;
  zelk::ValueMap invoke_kwargs_;
  std::optional<AwaitableRunner> run_awaitable_;
};

class RetrievalRerankingSearch : public std::enable_shared_from_this<RetrievalRerankingSearch> {
 public:
  // ValueError "retrieval_reranker must be provided" for a null reranker.
  explicit RetrievalRerankingSearch(std::shared_ptr<const RetrievalReranker> retrieval_reranker);

  // Searches `memory_client` with its own reranking and important memories off, asking for
  // candidate_top_k records; reranks the hits when `rerank` is set (a failure of the kinds
  // AttributeError, ImportError, LookupError, RuntimeError, TypeError or ValueError is logged
  // at warning and answers the backend's records cut to the output limit). With
  // `include_important` the first page (100) of important memories is listed concurrently and
  // merged in: one record per memory, ordered important first. Errors of the client propagate.
  aio::Task<std::vector<zelk_core::Chunk>> search(std::shared_ptr<BaseMemoryClient> memory_client,
                                                  std::string query, SearchOptions options = {}) const;

  aio::Task<std::vector<zelk_core::Chunk>> _apply_retrieval_reranking(
      std::string query, std::vector<zelk_core::Chunk> chunks, std::optional<std::int64_t> top_k,
      bool rerank) const;
  std::vector<zelk_core::Chunk> _merge_query_and_important_chunks(std::vector<zelk_core::Chunk> query_chunks,
                                                                  std::vector<zelk_core::Chunk> important_chunks) const;
  // A new map: the filters (none counts as empty) with "is_important" = true written last.
  // TypeError for filters that are not a map.
  static zelk::Json _important_metadata(const std::optional<zelk::Json>& metadata);

  const RetrievalReranker& retrieval_reranker() const noexcept { return *retrieval_reranker_; }

 private:
  std::shared_ptr<const RetrievalReranker> retrieval_reranker_;
  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::clients::retrieval_reranking
