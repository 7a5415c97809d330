#include <algorithm>
#include <unordered_set>
#include <zelk/errors.hpp>
#include <zelk/py/uuid.hpp>
#include "chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"

namespace zelk_memory::chat_history_manager::chat_history_processor {

using schema::MessagePair;

LMBasedChatHistoryProcessor::LMBasedChatHistoryProcessor(
    std::shared_ptr<zelk_inference::LMRequestProcessor> lm_request_processor,
    LMBasedChatHistoryProcessorOptions options)
    : lm_request_processor_(std::move(lm_request_processor)),
      lm_output_key_(std::move(options.lm_output_key)),
      batch_size_(options.batch_size),
      formatter_fn_(options.formatter_fn ? std::move(options.formatter_fn)
                                         : PairFormatter(_format_message_pairs)),
      logger_(zelk_core::LoggerManager().get_logger("LMBasedChatHistoryProcessor")) {
  if (!lm_request_processor_) {
    throw zelk::ValueError("LMBasedChatHistoryProcessor needs an LM request processor");
  }
}

std::string LMBasedChatHistoryProcessor::_format_message_pairs(const std::string& id_,
                                                               const MessagePair& message_pair) {
  return "<Pair>\nid: " + id_ + "\nuser: " + message_pair.first.text() +
         "\nassistant: " + message_pair.second.text() + "\n</Pair>";
}

std::string LMBasedChatHistoryProcessor::_format_batch_context(
    const MessagePairMap& message_pairs_map) const {
  std::string context;
  bool first = true;
  for (const auto& [id, pair] : message_pairs_map) {
    if (!first) context += "\n\n";
    first = false;
    context += formatter_fn_(id, pair);
  }
  return context;
}

zelk::aio::Task<std::optional<zelk::ValueList>> LMBasedChatHistoryProcessor::_get_selected_ids(
    std::string message_pairs, std::optional<std::string> user_message) {
  try {
    zelk::Value answer = co_await lm_request_processor_->process(zelk::ValueMap{
        {"message_pairs", std::move(message_pairs)},
        {"user_message", user_message ? zelk::Value(std::move(*user_message)) : zelk::Value(nullptr)}});
    if (!answer.is_map()) {
      logger_->warning("Language model output is not a dictionary.");
      co_return std::nullopt;
    }
    const zelk::Value* ids = answer.as_map().find(lm_output_key_);
    if (ids != nullptr && ids->is_list()) co_return ids->as_list();
    logger_->warning("Expected %s to be a list, got <class '%s'>.", lm_output_key_,
                     ids == nullptr ? std::string("NoneType") : ids->type_name());
    co_return std::nullopt;
  } catch (const zelk::Error&) {
    // A failed request costs this batch only; cancellation is no zelk::Error and ends the call.
    logger_->exception("Failed to process the chat history using the language model.");
  }
  co_return zelk::ValueList{};
}

zelk::aio::Task<std::vector<MessagePair>> LMBasedChatHistoryProcessor::process(
    std::vector<MessagePair> message_pairs, std::optional<std::string> user_message) {
  if (batch_size_ < 1) {
    throw zelk::ValueError("`batch_size` must be at least 1, got " + std::to_string(batch_size_));
  }
  const std::size_t batch_size = static_cast<std::size_t>(batch_size_);
  std::vector<MessagePair> result;
  for (std::size_t start = 0; start < message_pairs.size();) {
    const std::size_t end = start + std::min(batch_size, message_pairs.size() - start);
    MessagePairMap batch;
    for (std::size_t i = start; i < end; ++i) batch.emplace_back(zelk::py::uuid4(), message_pairs[i]);
    std::optional<zelk::ValueList> selected =
        co_await _get_selected_ids(_format_batch_context(batch), user_message);
    std::unordered_set<std::string> chosen;
    for (const zelk::Value& id : selected.value_or(zelk::ValueList{})) {
      if (id.is_list() || id.is_map()) throw zelk::TypeError("unhashable type: '" + id.type_name() + "'");
      if (id.is_string()) chosen.insert(id.as_string());  // numbers, booleans and null match nothing
    }
    // Each chosen pair once, in conversation order, however the model listed them.
    for (std::size_t i = start; i < end; ++i) {
      if (chosen.contains(batch[i - start].first)) result.push_back(std::move(message_pairs[i]));
    }
    start = end;
  }
  co_return result;
}

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
