#pragma once
// The history processors package: LMBasedChatHistoryProcessor and
// SimilarityBasedChatHistoryProcessor. Their contract, BaseChatHistoryProcessor, comes from its
// own module, chat_history_processor/chat_history_processor.hpp.
#include "chat_history_manager/chat_history_processor/lm_based_chat_history_processor.hpp"
#include "chat_history_manager/chat_history_processor/similarity_based_chat_history_processor.hpp"
