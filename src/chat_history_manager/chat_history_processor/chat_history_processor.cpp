#include <zelk/errors.hpp>
#include <zelk_memory/chat_history_manager.hpp>

namespace zelk_memory::chat_history_manager::chat_history_processor {

zelk::aio::Task<std::vector<schema::MessagePair>> BaseChatHistoryProcessor::process(
    std::vector<schema::MessagePair> message_pairs, std::optional<std::string> user_message) {
  throw zelk::NotImplementedError("");
  co_return std::vector<schema::MessagePair>{};
}

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
