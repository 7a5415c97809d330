/*
 * Stores two turns of one conversation on an in-memory SQLite store and prints what comes back.
 * The first answer is given the id answer-1, and the second turn names that id as its parent, so
 * both turns sit on one branch.
 */
#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/sql_data_store.hpp>
#include <zelk_memory/chat_history_manager.hpp>

#include <iostream>

namespace chm = zelk_memory::chat_history_manager;

zelk::aio::Task<void> chat(chm::ChatHistoryManager& history) {
  co_await history.store("conv-1", "org-1", "Which tea is mild?", "White tea is the mildest.",
                         {.assistant_message_id = "answer-1"});
  co_await history.store("conv-1", "org-1", "And for the evening?", "Try a caffeine-free rooibos.",
                         {.parent_id = "answer-1"});  // continues the branch
  auto messages = co_await history.retrieve("conv-1", "org-1", {.pair_limit = 5});
  for (const auto& message : messages) std::cout << message.role << ": " << message.text() << "\n";
}

int main() {
  // A file name instead of ":memory:" keeps the history between runs.
  auto store = std::make_shared<zelk_datastore::SQLiteDataStore>(":memory:");
  // Both tables must exist before the manager stores or retrieves anything.
  store->create_all({&chm::schema::MessageModel, &chm::schema::ConversationModel});
  chm::ChatHistoryManager history(store);
  zelk::aio::EventLoop loop;
  loop.run_until_complete(chat(history));
}
