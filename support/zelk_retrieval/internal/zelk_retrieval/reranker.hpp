#pragma once
// Reranking of retrieved records by embedding similarity to the query.
//
//   zelk_retrieval::SimilarityReranker reranker(em_invoker);
//   std::vector<zelk_core::Chunk> ordered = co_await reranker.rerank(chunks, "green tea");
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_retrieval {

class SimilarityReranker {
 public:
  // zelk::ValueError "em_invoker must be provided" for a null invoker.
  explicit SimilarityReranker(std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker);

  // The records ordered by descending cosine similarity of their content to the query;
  // records of equal similarity keep their order, and the records themselves are unchanged.
  // The query and the contents are embedded in one invoke call, query first; no call is made
  // for an empty list. Errors of the invoker propagate; an answer without one vector per text,
  // or vectors of different lengths, raises zelk::ValueError.
  zelk::aio::Task<std::vector<zelk_core::Chunk>> rerank(std::vector<zelk_core::Chunk> chunks,
                                                        std::string query) const;

 private:
  std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker_;
};

}  // namespace zelk_retrieval
