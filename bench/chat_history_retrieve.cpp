// A short retrieval from a long conversation: 5,000 exchanges whose answers are 10 KB each, in a
// database file, and `retrieve` of the newest `pair_limit` pairs. Reports the time of one
// retrieval and how far the process's peak resident memory rose during it (`peak_growth_kb`),
// beside the bytes of the messages it answered (`answer_kb`): a retrieval should cost memory in
// proportion to its answer, not to the conversation.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/sql_data_store.hpp>
#include <zelk_memory/chat_history_manager.hpp>

#include "process_memory.hpp"

namespace {

namespace fs = std::filesystem;
namespace chat = zelk_memory::chat_history_manager;

constexpr int kExchanges = 5'000;
constexpr std::size_t kAnswerBytes = 10 * 1024;

// One conversation of `kExchanges` exchanges, each answering the one before, in a database file
// of a private folder removed at the end.
struct LongConversation {
  fs::path folder;
  std::shared_ptr<zelk_datastore::SQLiteDataStore> store;
  std::unique_ptr<chat::ChatHistoryManager> manager;
  zelk::aio::EventLoop loop;

  LongConversation() {
    std::string pattern = (fs::temp_directory_path() / "zelk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    store = std::make_shared<zelk_datastore::SQLiteDataStore>((folder / "chat.db").string());
    store->create_all({&chat::schema::MessageModel, &chat::schema::ConversationModel});
    manager = std::make_unique<chat::ChatHistoryManager>(store);
    std::string parent = "conversation";
    for (int i = 0; i < kExchanges; ++i) {
      const std::string number = std::to_string(i);
      std::string answer = "answer " + number + " ";
      answer.resize(kAnswerBytes, 'a');
      loop.run_until_complete(manager->store("conversation", "org", "question " + number, std::move(answer),
                                             {.user_message_id = "user-" + number,
                                              .assistant_message_id = "assistant-" + number,
                                              .parent_id = parent}));
      parent = "assistant-" + number;
    }
  }
  ~LongConversation() {
    loop.close();
    manager.reset();
    store.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

void BM_ShortRetrieveFromLongConversation(benchmark::State& state) {
  static LongConversation conversation;
  const std::int64_t pairs = state.range(0);
  long growth_kb = 0;
  std::size_t answer_bytes = 0, messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zelk::bench::reset_peak();
    const long before = zelk::bench::status_kb("VmRSS");
    state.ResumeTiming();
    auto history = conversation.loop.run_until_complete(
        conversation.manager->retrieve("conversation", "org", {.pair_limit = pairs}));
    state.PauseTiming();
    growth_kb = std::max(growth_kb, zelk::bench::status_kb("VmHWM") - before);
    messages = history.size();
    answer_bytes = 0;
    for (const auto& message : history) {
      for (const auto& part : message.contents) {
        if (const auto* text = std::get_if<std::string>(&part)) answer_bytes += text->size();
      }
    }
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["answer_kb"] = static_cast<double>(answer_bytes) / 1024.0;
  state.counters["peak_growth_kb"] = static_cast<double>(growth_kb);
}
BENCHMARK(BM_ShortRetrieveFromLongConversation)
    ->ArgName("pair_limit")
    ->Arg(5)
    ->Arg(50)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
