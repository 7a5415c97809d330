#pragma once
// The contract of chat-history processors: from the user and assistant message pairs of a
// conversation's branch, keep those that matter for the user's new message.
#include <optional>
#include <string>
#include <vector>
#include <zelk/aio/task.hpp>
#include <zelk_memory/chat_history_manager/schema/schema.hpp>

namespace zelk_memory::chat_history_manager::chat_history_processor {

class BaseChatHistoryProcessor {
 public:
  virtual ~BaseChatHistoryProcessor() = default;

  // The pairs to keep, taken from `message_pairs` (oldest first); an empty list keeps none.
  // `user_message` is the user's new message, absent when the caller gave none. A processor
  // that fails raises. This body only raises zelk::NotImplementedError without a message.
  virtual zelk::aio::Task<std::vector<schema::MessagePair>> process(
      std::vector<schema::MessagePair> message_pairs, std::optional<std::string> user_message) = 0;

 protected:
  BaseChatHistoryProcessor() = default;
};

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
