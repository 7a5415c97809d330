// The history-processor contract and the similarity-based processor, against an invoker double
// and against the OpenAI-compatible model stand-in through the chat history manager.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <type_traits>
#include <zelk_core/similarity.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_memory/chat_history_manager.hpp>
#include "chat_history_manager/chat_history_processor.hpp"
#include <zelk_testing/openai_model_server.hpp>

#include "fixture.hpp"

namespace chat_history_test {
namespace {

namespace chp = zelk_memory::chat_history_manager::chat_history_processor;
using chp::BaseChatHistoryProcessor;
using chp::SimilarityBasedChatHistoryProcessor;
using schema::MessagePair;
using zelk_inference::Message;
using Vectors = std::vector<std::vector<double>>;

// Builds a MessagePair with the user message first and the assistant message second; later tests
// compare whole pairs and read user.text() from them.
MessagePair pair(std::string user, std::string assistant) {
  return {Message::user(std::move(user)), Message::assistant(std::move(assistant))};
}

// Each call makes a fresh EventLoop and runs the task to the end, so an exception thrown inside
// the coroutine reaches the caller, which EXPECT_THROW and the try blocks depend on.
template <class T>
T run_task(zelk::aio::Task<T> task) {
  zelk::aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// ---- contract ----

class Delegating : public BaseChatHistoryProcessor {
 public:
  // Forwards to the base body, the only way to reach it, since BaseChatHistoryProcessor itself
  // cannot be instantiated.
  zelk::aio::Task<std::vector<MessagePair>> process(std::vector<MessagePair> pairs,
                                                    std::optional<std::string> user_message) override {
    return BaseChatHistoryProcessor::process(std::move(pairs), std::move(user_message));
  }
};

// Checks at compile time that the base class is abstract, then checks that its own process body
// throws NotImplementedError instead of returning pairs.
TEST(HistoryProcessorContract, IsAbstractAndItsOwnBodyOnlyFails) {
  static_assert(std::is_abstract_v<BaseChatHistoryProcessor>);
  Delegating delegating;
  try {
    run_task(delegating.process({pair("u", "a")}, "q"));
    FAIL();
  } catch (const zelk::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

// ---- similarity ----

// Embeds by a fixed table, recording every call; `fail_next` makes the next call raise.
class TableEmbedder : public zelk_inference::BaseEMInvoker {
 public:
  // The table is looked up with at(), so a text that is not in the table throws instead of
  // embedding to an empty vector.
  explicit TableEmbedder(std::map<std::string, std::vector<double>> table) : table_(std::move(table)) {}
  std::string type_name() const override { return "TableEmbedder"; }
  zelk::aio::Task<Vectors> invoke(std::vector<std::string> contents,
                                  zelk_inference::EMInvokeOptions) override {
    // The call is recorded before the failure check, so a failed call still takes a slot in calls;
    // the cache test counts on this when it reads calls[4].
    calls.push_back(contents);
    if (fail_next) {
      // Cleared before the throw so that exactly one call fails.
      fail_next = false;
      throw zelk::RuntimeError("embedding service unavailable");
    }
    Vectors out;
    // Returns one vector per input text, in input order.
    for (const auto& text : contents) out.push_back(table_.at(text));
    co_return out;
  }
  std::vector<std::vector<std::string>> calls;
  bool fail_next = false;

 private:
  std::map<std::string, std::vector<double>> table_;
};

// Against "tea?" at (1, 0), the green tea pair scores 1, the sencha pair 0.5 and the trains pair
// -1; the empty pair lies at (0, 1), along "coffee?".
class SimilarityProcessorTest : public ::testing::Test {
 protected:
  // Unit vectors at the given angles (degrees) from the user message, which lies at 0.
  std::shared_ptr<TableEmbedder> embedder_ =
      std::make_shared<TableEmbedder>(std::map<std::string, std::vector<double>>{
          {"tea?", {1, 0}},
          {"coffee?", {0, 1}},
          {"user: green tea\nassistant: yes", {1, 0}},
          {"user: sencha\nassistant: also tea", {std::cos(M_PI / 3), std::sin(M_PI / 3)}},  // 0.5
          {"user: trains\nassistant: late", {-1, 0}},
          {"user: \nassistant: ", {0, 1}},
      });
  // Input order is trains, sencha, green tea, so the expected scores come out as -1, 0.5 and 1 in
  // that order.
  std::vector<MessagePair> pairs_ = {pair("trains", "late"), pair("sencha", "also tea"),
                                    pair("green tea", "yes")};
};

// Both ends, 0 and 1, are accepted; values just outside and NaN raise ValueError with the same
// message.
TEST_F(SimilarityProcessorTest, ThresholdMustLieBetweenZeroAndOne) {
  for (double ok : {0.0, 1.0, 0.8}) EXPECT_NO_THROW(SimilarityBasedChatHistoryProcessor(embedder_, ok));
  for (double bad : {-1e-9, 1.0 + 1e-9, std::nan("")}) {
    try {
      SimilarityBasedChatHistoryProcessor processor(embedder_, bad);
      ADD_FAILURE() << bad;
    } catch (const zelk::ValueError& e) {
      EXPECT_STREQ(e.what(), "`threshold` must be between 0 and 1.");
    }
  }
  // Building the processor, valid or not, never calls the embedder.
  EXPECT_TRUE(embedder_->calls.empty());
}

TEST_F(SimilarityProcessorTest, KeepsPairsReachingTheThresholdInInputOrder) {
  // A new processor for each threshold, all sharing embedder_ and its call log.
  auto keep = [&](double threshold) {
    SimilarityBasedChatHistoryProcessor processor(embedder_, threshold);
    std::vector<std::string> kept;
    for (const auto& [user, assistant] : run_task(processor.process(pairs_, "tea?"))) kept.push_back(user.text());
    return kept;
  };
  // At 0.49 the sencha pair (0.5) and the green tea pair (1) pass; the trains pair (-1) does not.
  EXPECT_EQ(keep(0.49), (std::vector<std::string>{"sencha", "green tea"}));
  // At 0.8 only the green tea pair, scoring 1, passes.
  EXPECT_EQ(keep(0.8), (std::vector<std::string>{"green tea"}));
  EXPECT_EQ(keep(0.0), (std::vector<std::string>{"sencha", "green tea"}));  // the opposite pair scores -1
  // The pairs are embedded in one batch, in input order, each written as "user: <text>\nassistant:
  // <text>".
  EXPECT_EQ(embedder_->calls.back(),
            (std::vector<std::string>{"user: trains\nassistant: late", "user: sencha\nassistant: also tea",
                                      "user: green tea\nassistant: yes"}));
  // A score equal to the threshold keeps its pair.
  SimilarityBasedChatHistoryProcessor exact(embedder_, 0.25, [](const std::vector<double>&, const Vectors&) {
    // This score function ignores the vectors: 0.25 meets the 0.25 threshold, 0.2499999 misses it
    // and 1.0 passes, so pairs 0 and 2 are kept.
    return std::vector<double>{0.25, 0.2499999, 1.0};
  });
  EXPECT_EQ(run_task(exact.process(pairs_, "tea?")), (std::vector<MessagePair>{pairs_[0], pairs_[2]}));
  // Text parts of a message are joined with a newline and the attachment is left out of the
  // formatted text.
  EXPECT_EQ(SimilarityBasedChatHistoryProcessor::_format_message_pairs(
                {Message{"user", {"A", zelk_inference::Attachment{"image/png", "x"}, "B"}},
                 Message::assistant("C")}),
            "user: A\nB\nassistant: C");
}

TEST_F(SimilarityProcessorTest, TheUserMessageEmbeddingIsReusedWhileTheMessageStaysTheSame) {
  SimilarityBasedChatHistoryProcessor processor(embedder_, 0.5);
  run_task(processor.process(pairs_, "tea?"));
  run_task(processor.process(pairs_, "tea?"));
  // Calls are the first user embedding, then one pair batch for each process call; the second
  // "tea?" reuses the cached user vector.
  EXPECT_EQ(embedder_->calls.size(), 3u);  // one user message, two pair batches
  EXPECT_EQ(embedder_->calls[0], std::vector<std::string>{"tea?"});
  // A failed embedding leaves the cache as it was: the message is embedded again next time.
  embedder_->fail_next = true;
  // This call appends {"coffee?"} as calls[3] and then throws.
  EXPECT_THROW(run_task(processor.process(pairs_, "coffee?")), zelk::RuntimeError);
  // The retry embeds "coffee?" again as calls[4], then embeds the single empty pair as calls[5].
  auto kept = run_task(processor.process({pair("", "")}, "coffee?"));
  EXPECT_EQ(kept.size(), 1u);  // "user: \nassistant: " lies along the coffee axis
  EXPECT_EQ(embedder_->calls[4], std::vector<std::string>{"coffee?"});
  // An empty pair list still sends an empty batch (calls[6]), while "coffee?" now comes from the
  // cache.
  run_task(processor.process({}, "coffee?"));
  EXPECT_EQ(embedder_->calls.back(), std::vector<std::string>{});  // an empty batch, no new user embedding
  EXPECT_EQ(embedder_->calls.size(), 7u);
}

TEST_F(SimilarityProcessorTest, ScoresThatDoNotMatchThePairsAndMissingUserMessagesRaise) {
  // With a score function that returns one score fewer than the pairs, three pairs get two scores,
  // and process raises ValueError.
  SimilarityBasedChatHistoryProcessor short_scores(embedder_, 0.5,
                                                   [](const std::vector<double>&, const Vectors& matrix) {
                                                     return std::vector<double>(matrix.size() - 1, 1.0);
                                                   });
  EXPECT_THROW(run_task(short_scores.process(pairs_, "tea?")), zelk::ValueError);
  // Built with only the embedder, so the default threshold applies; an absent user message makes
  // process raise ValueError.
  SimilarityBasedChatHistoryProcessor processor(embedder_);
  EXPECT_THROW(run_task(processor.process(pairs_, std::nullopt)), zelk::ValueError);
  // A null embedder is refused when the processor is built.
  EXPECT_THROW(SimilarityBasedChatHistoryProcessor(nullptr), zelk::ValueError);
}

// ---- through the manager, on the model stand-in ----

class ProcessorsThroughTheManager : public SQLiteFixture {
 protected:
  // Stores three exchanges in conversation c1 for o1, each chained to the one before through
  // parent_id.
  void SetUp() override {
    SQLiteFixture::SetUp();
    zelk_memory::chat_history_manager::ChatHistoryManager writer(store_);
    std::optional<std::string> parent;
    for (const auto& [user, assistant] :
         {std::pair{"do you like green tea", "green tea is lovely"},
          std::pair{"when does the train leave", "the train leaves at noon"},
          std::pair{"which green tea is best", "sencha is a fine green tea"}}) {
      // ++count_ gives the ids a1, a2 and a3.
      std::string id = "a" + std::to_string(++count_);
      run_task(writer.store("c1", "o1", user, assistant, {.assistant_message_id = id, .parent_id = parent}));
      parent = id;
    }
  }
  int count_ = 0;
  zelk::testing::OpenAIModelServer models_;
};

// The embedding invoker talks to the local OpenAI-compatible server at models_.base_url(); the
// manager hands the stored exchanges and the new message to the processor.
TEST_F(ProcessorsThroughTheManager, SimilarityKeepsTheExchangesCloseToTheNewMessage) {
  auto em = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models_.base_url()});
  auto processor = std::make_shared<SimilarityBasedChatHistoryProcessor>(em, 0.3);
  zelk_memory::chat_history_manager::ChatHistoryManager history(store_, {.processor = processor});
  auto messages = run_task(history.retrieve("c1", "o1", {.user_message = "green tea please"}));
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m.text());
  // Only the two green tea exchanges clear the 0.3 threshold, and they come back in stored order
  // as user and assistant texts.
  EXPECT_EQ(texts, (std::vector<std::string>{"do you like green tea", "green tea is lovely",
                                             "which green tea is best", "sencha is a fine green tea"}));
  // Two requests: one for the new message and one batched request for the stored exchanges.
  EXPECT_EQ(models_.requests().size(), 2u);
}

}  // namespace
}  // namespace chat_history_test
