#pragma once
// Keeps the message pairs whose text is semantically close to the user's new message: the user
// message and every pair are embedded, each pair is scored against the user message, and the
// pairs that reach the threshold are kept in their input order.
//
//   auto processor = std::make_shared<SimilarityBasedChatHistoryProcessor>(em_invoker, 0.75);
//   ChatHistoryManager history(store, {.processor = processor});
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <zelk_inference/invoker.hpp>
#include <zelk_memory/chat_history_manager.hpp>

namespace zelk_memory::chat_history_manager::chat_history_processor {

// Scores a vector against each row of a matrix: one score per row, in row order.
using SimilarityFunction =
    std::function<std::vector<double>(const std::vector<double>&, const std::vector<std::vector<double>>&)>;

class SimilarityBasedChatHistoryProcessor : public BaseChatHistoryProcessor {
 public:
  // zelk::ValueError "`threshold` must be between 0 and 1." for a threshold outside 0..1 (or
  // not a number); zelk::ValueError when `em_invoker` or `similarity_func` is empty. The default
  // similarity is zelk_core::cosine.
  explicit SimilarityBasedChatHistoryProcessor(std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker,
                                               double threshold = 0.8,
                                               SimilarityFunction similarity_func = {});

  // The pairs whose score against the user message is at least the threshold, in input order.
  // The user message's embedding is kept for the next call with the same text; the pair texts
  // go to the invoker as one batch. A call without a user message is refused
  // (zelk::ValueError); errors of the invoker and of the similarity function propagate, and a
  // score count other than the pair count raises zelk::ValueError.
  zelk::aio::Task<std::vector<schema::MessagePair>> process(std::vector<schema::MessagePair> message_pairs,
                                                            std::optional<std::string> user_message) override;

  // "user: <user text>\nassistant: <assistant text>", each text being the message's text parts
  // joined by "\n".
  static std::string _format_message_pairs(const schema::MessagePair& message_pair);

  const std::shared_ptr<zelk_inference::BaseEMInvoker>& em_invoker() const noexcept { return em_invoker_; }
  double threshold() const noexcept { return threshold_; }

 private:
  std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker_;
  double threshold_;
  SimilarityFunction similarity_func_;
  // The last user message embedded, with its embedding; guarded for processors shared between
  // threads.
  std::mutex cache_mutex_;
  std::optional<std::string> user_message_;
  std::optional<std::vector<double>> user_message_embedding_;
};

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
