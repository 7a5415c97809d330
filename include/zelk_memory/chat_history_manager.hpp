#pragma once
// The chat history manager package: ChatHistoryManager.
#include <zelk/compiler.hpp>

#include <zelk_memory/chat_history_manager/chat_history_manager.hpp>
