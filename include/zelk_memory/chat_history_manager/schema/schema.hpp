#pragma once
// The chat-history tables "messages" and "conversations", the names of their columns and of the
// chat history manager's run arguments, its operations, and the message pair that history
// processors work on.
//
// A host creates the tables once, for example on SQLite:
//   store->create_all({&schema::MessageModel, &schema::ConversationModel});
#include <array>
#include <string_view>
#include <utility>
#include <zelk_datastore/table.hpp>
#include <zelk_inference/message.hpp>

namespace zelk_memory::chat_history_manager::schema {

// Table "messages": one row per user or assistant message. `parent_id` names the message this
// one follows (or the conversation, for the first message of a branch); `metadata_` holds the
// message metadata as JSON text, "{}" by default; `is_active` defaults to true. Index
// "messages_conversation_newest" (conversation_id, organization_id, is_active, created_time)
// serves retrieval's read of a conversation's newest messages.
extern const zelk_datastore::TableModel MessageModel;

// Table "conversations": one row per conversation, written by the host; the chat history manager
// only moves `updated_time`. `is_active` and `is_anonymized` default to true.
extern const zelk_datastore::TableModel ConversationModel;

// Column names, used as the keys of filters, update values and rows read back.
struct SchemaKey {
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view CONVERSATION_ID = "conversation_id";
  static constexpr std::string_view ORGANIZATION_ID = "organization_id";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view PARENT_ID = "parent_id";
  static constexpr std::string_view CREATED_TIME = "created_time";
  static constexpr std::string_view UPDATED_TIME = "updated_time";
  static constexpr std::string_view IS_ACTIVE = "is_active";
  static constexpr std::string_view METADATA = "metadata_";
  static constexpr std::string_view FEEDBACK = "feedback";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view ATTACHMENTS = "attachments";  // a column of neither table
};

// Names of the chat history manager's run arguments.
struct Parameter {
  static constexpr std::string_view OPERATION = "operation";
  static constexpr std::string_view CONVERSATION_ID = "conversation_id";
  static constexpr std::string_view ORGANIZATION_ID = "organization_id";
  static constexpr std::string_view USER_MESSAGE_ID = "user_message_id";
  static constexpr std::string_view USER_MESSAGE = "user_message";
  static constexpr std::string_view USER_METADATA = "user_metadata";
  static constexpr std::string_view ASSISTANT_MESSAGE_ID = "assistant_message_id";
  static constexpr std::string_view ASSISTANT_MESSAGE = "assistant_message";
  static constexpr std::string_view ASSISTANT_METADATA = "assistant_metadata";
  static constexpr std::string_view PARENT_ID = "parent_id";
  static constexpr std::string_view IS_ACTIVE = "is_active";
  static constexpr std::string_view SOURCE = "source";
  static constexpr std::string_view FEEDBACK = "feedback";
  static constexpr std::string_view PAIR_LIMIT = "pair_limit";
  static constexpr std::string_view LAST_MESSAGE_ID = "last_message_id";
};

// The chat history manager's operations, by their texts "retrieve" and "store".
enum class OperationType { RETRIEVE, STORE };
inline constexpr std::array<OperationType, 2> OPERATION_TYPES = {OperationType::RETRIEVE,
                                                                 OperationType::STORE};
std::string_view to_string(OperationType operation);
// zelk::ValueError "'<text>' is not a valid OperationType" for another text.
OperationType parse_operation_type(std::string_view text);

// A user message and the assistant message that answered it, in this order.
using MessagePair = std::pair<zelk_inference::Message, zelk_inference::Message>;

}  // namespace zelk_memory::chat_history_manager::schema
