#pragma once
// The chat-history schema package: ConversationModel, MessageModel, MessagePair, OperationType,
// Parameter and SchemaKey.
#include <zelk_memory/chat_history_manager/schema/schema.hpp>
