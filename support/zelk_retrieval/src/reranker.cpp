#include <zelk_retrieval/reranker.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <zelk/errors.hpp>
#include <zelk_core/similarity.hpp>

namespace zelk_retrieval {

namespace {

zelk::aio::Task<std::vector<zelk_core::Chunk>> rerank_with(
    std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker, std::vector<zelk_core::Chunk> chunks,
    std::string query) {
  if (chunks.empty()) co_return chunks;
  std::vector<std::string> texts;
  texts.reserve(chunks.size() + 1);
  texts.push_back(std::move(query));
  for (const auto& chunk : chunks) texts.push_back(chunk.content);
  std::vector<zelk_inference::Vector> vectors = co_await em_invoker->invoke(std::move(texts));
  if (vectors.size() != chunks.size() + 1) {
    throw zelk::ValueError("EM invoker returned " + std::to_string(vectors.size()) + " vectors for " +
                           std::to_string(chunks.size() + 1) + " texts");
  }
  std::vector<double> similarity(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    double value = zelk_core::cosine_similarity(vectors[0], vectors[i + 1]);
    // A NaN (from a NaN component) would break the ordering: it ranks last instead.
    similarity[i] = std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
  }
  std::vector<std::size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return similarity[a] > similarity[b]; });
  std::vector<zelk_core::Chunk> ordered;
  ordered.reserve(chunks.size());
  for (std::size_t i : order) ordered.push_back(std::move(chunks[i]));
  co_return ordered;
}

}  // namespace

SimilarityReranker::SimilarityReranker(std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker)
    : em_invoker_(std::move(em_invoker)) {
  if (!em_invoker_) throw zelk::ValueError("em_invoker must be provided");
}

zelk::aio::Task<std::vector<zelk_core::Chunk>> SimilarityReranker::rerank(std::vector<zelk_core::Chunk> chunks,
                                                                          std::string query) const {
  // A free coroutine holding the invoker: the task does not depend on this reranker object.
  return rerank_with(em_invoker_, std::move(chunks), std::move(query));
}

}  // namespace zelk_retrieval
