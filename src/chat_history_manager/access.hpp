#pragma once
// The steps of ChatHistoryManager's operations, for the tests that check each step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zelk_memory/chat_history_manager.hpp>

namespace zelk_memory::chat_history_manager::detail {

struct ChatHistoryManagerAccess {
  // The active branch ending at `last_message_id` or the newest message, oldest first. Reads
  // the newest 2 x pair_limit messages, and a message of the branch outside them by its id:
  // never the whole conversation.
  static zelk::aio::Task<std::vector<zelk_inference::Message>> retrieve(const ChatHistoryManager& manager,
                                                                        std::string conversation_id,
                                                                        std::string organization_id,
                                                                        std::int64_t pair_limit,
                                                                        std::optional<std::string> last_message_id);
  // Moves the conversation's `updated_time` to now.
  static zelk::aio::Task<void> update_conversation_updated_time(const ChatHistoryManager& manager,
                                                                std::string conversation_id);
};

}  // namespace zelk_memory::chat_history_manager::detail
