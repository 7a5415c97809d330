#include <zelk/errors.hpp>
#include <zelk_core/similarity.hpp>
#include "chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"

namespace zelk_memory::chat_history_manager::chat_history_processor {

using schema::MessagePair;

SimilarityBasedChatHistoryProcessor::SimilarityBasedChatHistoryProcessor(
    std::shared_ptr<zelk_inference::BaseEMInvoker> em_invoker, double threshold,
    SimilarityFunction similarity_func)
    : em_invoker_(std::move(em_invoker)),
      threshold_(threshold),
      similarity_func_(similarity_func ? std::move(similarity_func) : SimilarityFunction(zelk_core::cosine)) {
  // Written so that NaN fails too: no score reaches it, so nothing would ever be kept.
  if (!(threshold >= 0.0 && threshold <= 1.0)) throw zelk::ValueError("`threshold` must be between 0 and 1.");
  if (!em_invoker_) throw zelk::ValueError("SimilarityBasedChatHistoryProcessor needs an EM invoker");
}

std::string SimilarityBasedChatHistoryProcessor::_format_message_pairs(const MessagePair& message_pair) {
  return "user: " + message_pair.first.text() + "\nassistant: " + message_pair.second.text();
}

zelk::aio::Task<std::vector<MessagePair>> SimilarityBasedChatHistoryProcessor::process(
    std::vector<MessagePair> message_pairs, std::optional<std::string> user_message) {
  if (!user_message) {
    throw zelk::ValueError("A user message is needed to judge which message pairs are similar to it");
  }
  std::optional<std::vector<double>> embedding;
  {
    std::lock_guard lock(cache_mutex_);
    if (user_message_ == user_message) embedding = user_message_embedding_;
  }
  if (!embedding) {
    std::vector<std::vector<double>> answer = co_await em_invoker_->invoke({*user_message});
    if (answer.size() != 1) {
      throw zelk::ValueError("The EM invoker answered " + std::to_string(answer.size()) +
                             " embeddings for one user message");
    }
    embedding = std::move(answer.front());
    std::lock_guard lock(cache_mutex_);
    user_message_ = *user_message;
    user_message_embedding_ = embedding;
  }

  std::vector<std::string> texts;
  texts.reserve(message_pairs.size());
  for (const MessagePair& pair : message_pairs) texts.push_back(_format_message_pairs(pair));
  std::vector<std::vector<double>> pair_embeddings = co_await em_invoker_->invoke(std::move(texts));
  std::vector<double> scores = similarity_func_(*embedding, pair_embeddings);
  if (scores.size() != message_pairs.size()) {
    throw zelk::ValueError("The similarity function answered " + std::to_string(scores.size()) +
                           " scores for " + std::to_string(message_pairs.size()) + " message pairs");
  }
  std::vector<MessagePair> kept;
  for (std::size_t i = 0; i < message_pairs.size(); ++i) {
    if (scores[i] >= threshold_) kept.push_back(std::move(message_pairs[i]));
  }
  co_return kept;
}

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
