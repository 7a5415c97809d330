#pragma once
// Lets a language model choose the message pairs that matter for the user's new message. Each
// pair is shown to the model as a tagged block under a throw-away identifier; the model answers
// the identifiers of the relevant pairs, so it can only choose among existing pairs and a user
// message always travels with its answer. Pairs go to the model in batches, one request each.
//
// The host configures the request processor: its prompt takes the variables `message_pairs`
// (the blocks of one batch) and `user_message`, and its output parsing answers a JSON object
// whose member named by `lm_output_key` is the array of the chosen identifiers.
//
//   auto processor = std::make_shared<LMBasedChatHistoryProcessor>(request_processor);
//   ChatHistoryManager history(store, {.processor = processor});
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zelk_core/detail/logger.hpp>
#include <zelk_inference/request_processor.hpp>
#include <zelk_memory/chat_history_manager.hpp>

namespace zelk_memory::chat_history_manager::chat_history_processor {

inline constexpr std::string_view DEFAULT_LM_OUTPUT_KEY = "relevant_pair_ids";

// Renders one pair, under its identifier, as one block of the prompt.
using PairFormatter = std::function<std::string(const std::string& id, const schema::MessagePair& pair)>;

// The pairs of one batch under their identifiers, in batch order.
using MessagePairMap = std::vector<std::pair<std::string, schema::MessagePair>>;

struct LMBasedChatHistoryProcessorOptions {
  std::string lm_output_key = std::string(DEFAULT_LM_OUTPUT_KEY);
  // Pairs shown to the model in one request.
  std::int64_t batch_size = 5;
  // Empty: _format_message_pairs.
  PairFormatter formatter_fn;
};

class LMBasedChatHistoryProcessor : public BaseChatHistoryProcessor, public zelk_inference::UsesLM {
 public:
  // zelk::ValueError when `lm_request_processor` is null.
  explicit LMBasedChatHistoryProcessor(
      std::shared_ptr<zelk_inference::LMRequestProcessor> lm_request_processor,
      LMBasedChatHistoryProcessorOptions options = {});

  // The pairs the model chose, each once and in conversation order. Batches are asked one after
  // another, each pair under a fresh random identifier; a batch whose request fails or whose
  // answer is malformed contributes nothing (logged) and the next batch is still asked. A
  // `batch_size` below 1 raises zelk::ValueError before any request; an answer list holding a
  // list or a map raises zelk::TypeError; errors of the formatter propagate.
  zelk::aio::Task<std::vector<schema::MessagePair>> process(std::vector<schema::MessagePair> message_pairs,
                                                            std::optional<std::string> user_message) override;

  // Internal steps, public for tests.
  // The blocks of one batch joined by blank lines.
  std::string _format_batch_context(const MessagePairMap& message_pairs_map) const;
  // One model request: the listed identifiers, none for a malformed answer, an empty list when
  // the request failed.
  zelk::aio::Task<std::optional<zelk::ValueList>> _get_selected_ids(std::string message_pairs,
                                                                    std::optional<std::string> user_message);
  // "<Pair>\nid: <id>\nuser: <user text>\nassistant: <assistant text>\n</Pair>".
  static std::string _format_message_pairs(const std::string& id_, const schema::MessagePair& message_pair);

  const std::shared_ptr<zelk_inference::LMRequestProcessor>& lm_request_processor() const noexcept {
    return lm_request_processor_;
  }
  const std::string& lm_output_key() const noexcept { return lm_output_key_; }
  std::int64_t batch_size() const noexcept { return batch_size_; }

 private:
  std::shared_ptr<zelk_inference::LMRequestProcessor> lm_request_processor_;
  std::string lm_output_key_;
  std::int64_t batch_size_;
  PairFormatter formatter_fn_;
  std::shared_ptr<zelk_core::Logger> logger_;
};

}  // namespace zelk_memory::chat_history_manager::chat_history_processor
