/*
 * Stores user-assistant exchanges as message rows in a SQL data store, updates single messages,
 * and retrieves the active branch of a conversation as message pairs. The public methods and the
 * keyword-argument entry point `_run` all pass to free functions that take only a shared,
 * immutable State, so a pending task keeps the store, processor and logger alive. Retrieval walks
 * parent links back from the last message. It reads the newest rows in one query and any missing
 * parent by its id, groups the result into user-assistant pairs, and optionally passes them
 * through the processor. When no pair is left it falls back to the original history or to nothing.
 * Storing writes both rows and moves the conversation's `updated_time` in one store call; an
 * update moves that time only when a message was changed.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/uuid.hpp>
#include <zelk_memory/chat_history_manager.hpp>
#include "chat_history_manager/access.hpp"
#include "utils/metadata.hpp"
#include <zelk_core/detail/logger.hpp>

namespace zelk_memory::chat_history_manager {

using schema::ConversationModel;
using schema::MessageModel;
using schema::MessagePair;
using schema::OperationType;
using schema::SchemaKey;
using zelk_datastore::ColumnValues;
using zelk_datastore::QueryFilter;
using zelk_datastore::QueryOptions;
using zelk_datastore::SqlValue;
using zelk_inference::Message;
using zelk_inference::MessageRole;

namespace {

std::string key(std::string_view name) { return std::string(name); }

// Caller metadata is measured without recursion: a tree nested deeper than the library's limit
// would overflow the stack of any recursive writer, and a value that JSON cannot represent (NaN,
// infinities) would be written as a text that no JSON reader takes back. Both are refused
// before anything is stored.
void check_metadata_tree(const zelk::Json& value, std::string_view name) {
  constexpr std::size_t max_depth = utils::metadata::MAX_METADATA_DEPTH;
  if (zelk::json_nests_deeper_than(value, max_depth)) {
    throw zelk::ValueError("`" + std::string(name) + "` nests deeper than " + std::to_string(max_depth) +
                           " levels");
  }
  // Depth is checked first, so a tree that is both too deep and holds a non-finite number is
  // reported for its depth.
  if (const zelk::Json* number = zelk::find_non_finite_number(value)) {
    throw zelk::TypeError("Metadata value " + zelk::py::float_repr(number->get<double>()) + " has no JSON form");
  }
}

// The JSON text of a metadata map: one line, ", " and ": " separators, non-ASCII as \u escapes;
// none or an empty map give "{}".
std::string metadata_text(const std::optional<zelk::Json>& metadata, std::string_view name) {
  if (!metadata) return "{}";
  // Only a JSON object is accepted; a list or scalar is a TypeError naming the argument, raised
  // before the depth check.
  if (!metadata->is_object()) {
    throw zelk::TypeError("`" + std::string(name) + "` must be a map, got " +
                          std::string(metadata->type_name()));
  }
  check_metadata_tree(*metadata, name);
  return zelk::py::dumps(*metadata);
}

// An id given as empty text counts as absent, so store generates a fresh uuid instead of writing
// an empty id.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// ---- run arguments ----

const zelk::Value* plain_argument(const RunArguments& kwargs, std::string_view name) {
  // Gives null for a missing key and the value for a plain value, and throws when the key holds an
  // OperationType, so callers only ever see a zelk::Value.
  auto it = kwargs.find(name);
  if (it == kwargs.end()) return nullptr;
  if (const auto* value = std::get_if<zelk::Value>(&it->second)) return value;
  throw zelk::TypeError("The input kwargs for chat history manager hold an operation under `" +
                        std::string(name) + "`");
}

[[noreturn]] void wrong_kind(std::string_view name, std::string_view expected, const zelk::Value& value) {
  throw zelk::TypeError("The input kwargs for chat history manager must hold " + std::string(expected) +
                        " under `" + std::string(name) + "`, got " + value.type_name());
}

std::string text_argument(const RunArguments& kwargs, std::string_view name) {
  // Precondition: the key is present, since a missing key gives a null pointer here; run_operation
  // checks presence of both ids before calling this.
  const zelk::Value* value = plain_argument(kwargs, name);
  if (!value->is_string()) wrong_kind(name, "a text", *value);
  return value->as_string();
}

std::optional<std::string> optional_text(const RunArguments& kwargs, std::string_view name) {
  const zelk::Value* value = plain_argument(kwargs, name);
  // A missing key and an explicit null both give nullopt; empty text is kept as empty text, and
  // callers decide what it means.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_kind(name, "a text or None", *value);
  return value->as_string();
}

std::optional<zelk::Json> optional_map(const RunArguments& kwargs, std::string_view name) {
  const zelk::Value* value = plain_argument(kwargs, name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_map()) wrong_kind(name, "a map or None", *value);
  // Returned as JSON so that metadata_text checks its shape, depth and numbers and serialises it
  // when the row is built.
  return value->to_json();
}

// ---- rows read back ----

std::string str_of(const SqlValue* value) { return value == nullptr ? "None" : zelk_datastore::str(*value); }

// Null both when the column is absent and when its value is not text; in the branch walk a null
// parent id ends the walk.
const std::string* text_of(const ColumnValues& row, std::string_view column) {
  const SqlValue* value = zelk_datastore::find_value(row, column);
  return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

// A mutable lookup, so read_branch can move a row's content out; the first column with the name
// wins.
std::string* row_text(ColumnValues& row, std::string_view column) {
  for (auto& [name, value] : row) {
    if (name == column) return std::get_if<std::string>(&value);
  }
  return nullptr;
}

// Uses the Message stream operator, only for the text of the odd-message warning.
std::string message_text(const Message& message) {
  std::ostringstream out;
  out << message;
  return out.str();
}

}  // namespace

// Built once in the constructor and held as a pointer to const, so it never changes afterwards and
// can be shared by every pending operation.
struct ChatHistoryManager::State {
  std::shared_ptr<zelk_datastore::BaseSQLDataStore> data_store;
  std::string order_by;
  std::shared_ptr<chat_history_processor::BaseChatHistoryProcessor> processor;
  bool fallback_to_original_history;
  std::shared_ptr<zelk_core::Logger> logger;
};

namespace {

using State = std::shared_ptr<const ChatHistoryManager::State>;

// The operations run on the shared state alone, never on the manager: a pending operation
// holds the state, so the manager may go away before the operation has run.

QueryFilter conversation_filter(std::string conversation_id) {
  return QueryFilter{.conditions = {{key(SchemaKey::ID), std::move(conversation_id)}}};
}

// Each call reads the clock anew, so the value is the time of building the update, not of the
// operation's start.
ColumnValues updated_now() { return {{key(SchemaKey::UPDATED_TIME), zelk::py::DateTime::now_utc()}}; }

zelk::aio::Task<void> touch_conversation(State state, std::string conversation_id) {
  co_await state->data_store->update(ConversationModel, conversation_filter(std::move(conversation_id)),
                                     updated_now());
}

zelk::aio::Task<void> store_exchange(State state, std::string conversation_id, std::string organization_id,
                                     std::string user_message, std::string assistant_message, StoreOptions options) {
  // The user id is kept because the assistant row uses it as its parent id.
  std::string user_id = non_empty(options.user_message_id) ? *options.user_message_id : zelk::py::uuid4();
  // Without a non-empty parent_id the user message is parented to the conversation id itself,
  // making it the root of a branch. Feedback is always null for the user message, and its source
  // is the user role. metadata_text runs while the rows are built, so invalid metadata throws
  // before anything reaches the store.
  zelk_datastore::Row user_row(
      MessageModel,
      {
          {key(SchemaKey::ID), user_id},
          {key(SchemaKey::CONVERSATION_ID), conversation_id},
          {key(SchemaKey::ORGANIZATION_ID), organization_id},
          {key(SchemaKey::ROLE), std::string(to_string(MessageRole::USER))},
          {key(SchemaKey::CONTENT), std::move(user_message)},
          {key(SchemaKey::PARENT_ID), non_empty(options.parent_id) ? *options.parent_id : conversation_id},
          {key(SchemaKey::CREATED_TIME), zelk::py::DateTime::now_utc()},
          {key(SchemaKey::IS_ACTIVE), options.is_active},
          {key(SchemaKey::FEEDBACK), nullptr},
          {key(SchemaKey::SOURCE), std::string(to_string(MessageRole::USER))},
          {key(SchemaKey::METADATA), metadata_text(options.user_metadata, "user_metadata")},
      });
  // Unlike the ids, feedback and source are stored as given whenever present, even as empty text;
  // only an absent value becomes SQL null.
  auto optional_value = [](std::optional<std::string>& text) -> SqlValue {
    if (text) return std::move(*text);
    return nullptr;
  };
  // The assistant row's parent is always the user row built above, so each exchange forms a
  // user-then-assistant link in the message tree. Both rows share is_active, and each reads its
  // own created time.
  zelk_datastore::Row assistant_row(
      MessageModel,
      {
          {key(SchemaKey::ID),
           non_empty(options.assistant_message_id) ? *options.assistant_message_id : zelk::py::uuid4()},
          {key(SchemaKey::CONVERSATION_ID), conversation_id},
          {key(SchemaKey::ORGANIZATION_ID), std::move(organization_id)},
          {key(SchemaKey::ROLE), std::string(to_string(MessageRole::ASSISTANT))},
          {key(SchemaKey::CONTENT), std::move(assistant_message)},
          {key(SchemaKey::PARENT_ID), user_id},
          {key(SchemaKey::CREATED_TIME), zelk::py::DateTime::now_utc()},
          {key(SchemaKey::IS_ACTIVE), options.is_active},
          {key(SchemaKey::FEEDBACK), optional_value(options.feedback)},
          {key(SchemaKey::SOURCE), optional_value(options.source)},
          {key(SchemaKey::METADATA), metadata_text(options.assistant_metadata, "assistant_metadata")},
      });
  std::vector<zelk_datastore::Row> rows;
  rows.push_back(std::move(user_row));
  rows.push_back(std::move(assistant_row));
  // The conversation's time is set once its messages are in, in the same call to the store.
  co_await state->data_store->create_then_update(std::move(rows), ConversationModel,
                                                 conversation_filter(std::move(conversation_id)), updated_now());
}

zelk::aio::Task<void> update_message(State state, std::string conversation_id, std::string message_id,
                                     UpdateOptions options) {
  // Only the fields set in options are written, each as given; an empty text is still written.
  ColumnValues values;
  if (options.content) values.emplace_back(key(SchemaKey::CONTENT), *options.content);
  if (options.is_active) values.emplace_back(key(SchemaKey::IS_ACTIVE), *options.is_active);
  if (options.feedback) values.emplace_back(key(SchemaKey::FEEDBACK), *options.feedback);
  if (options.source) values.emplace_back(key(SchemaKey::SOURCE), *options.source);
  if (options.metadata) {
    values.emplace_back(key(SchemaKey::METADATA), metadata_text(options.metadata, "metadata"));
  }
  // With nothing to write it warns and returns without touching the store or the conversation's
  // time.
  if (values.empty()) {
    state->logger->warning("No update values provided for message %s. No update performed.", message_id);
    co_return;
  }
  // The message must belong to the named conversation: an update never reaches into another
  // conversation's messages.
  QueryFilter filters{
      .conditions = {{key(SchemaKey::ID), message_id}, {key(SchemaKey::CONVERSATION_ID), conversation_id}}};
  // The count of rows changed; zero means no message with that id in this conversation, and the
  // conversation's time is then left alone.
  std::size_t updated = co_await state->data_store->update(MessageModel, std::move(filters), std::move(values));
  if (updated == 0) {
    state->logger->warning("No message found with ID %s. No update performed.", message_id);
    co_return;
  }
  // The conversation's time moves only after a successful update, in a store call separate from
  // the update itself.
  co_await touch_conversation(state, std::move(conversation_id));
}

// The metadata of a stored message; unreadable text becomes an empty map with a warning.
zelk::Json stored_metadata(const ChatHistoryManager::State& state, const ColumnValues& row) {
  // A missing metadata column gives an empty map without a warning; unparsable text and a non-text
  // value both fall through to the warning below.
  const SqlValue* raw = zelk_datastore::find_value(row, SchemaKey::METADATA);
  if (raw == nullptr) return zelk::Json::object();  // read as "{}"
  if (const std::string* raw_text = std::get_if<std::string>(raw)) {
    // Stored text is read like any outside JSON: nesting past the reader's limit counts as
    // unreadable rather than being read recursively.
    try {
      // The parsed value is returned whatever its JSON type; errors other than decoding and
      // recursion errors propagate.
      return zelk::py::loads(*raw_text);
    } catch (const zelk::JsonDecodeError&) {
    } catch (const zelk::py::RecursionError&) {
    }
  }
  state.logger->warning("Failed to parse metadata for message %s. Using empty dict. Invalid metadata: %s",
                        str_of(zelk_datastore::find_value(row, SchemaKey::ID)), str_of(raw));
  return zelk::Json::object();
}

// The branch is walked back from its last message. The newest `limit` messages are read at
// once (a conversation that never branched needs no more); a parent outside them is read by its
// id, so the walk reads about as many messages as it returns, whatever the conversation's length.
zelk::aio::Task<std::vector<Message>> read_branch(State state, std::string conversation_id,
                                                  std::string organization_id, std::int64_t pair_limit,
                                                  std::optional<std::string> last_message_id) {
  // pair_limit * 2, without overflow; a limit of 0 or less reads nothing.
  const std::size_t limit = pair_limit <= 0 ? 0
                            : pair_limit > std::numeric_limits<std::int64_t>::max() / 2
                                ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(pair_limit) * MESSAGE_TUPLE_LENGTH;
  // With pair_limit 5 the limit is 10 messages; a pair_limit above half the int64 range gives the
  // largest size_t instead of overflowing, and zero or less returns before any query.
  if (limit == 0) co_return std::vector<Message>{};
  // Every query, each by-id lookup included, keeps these conditions, so a parent that is inactive
  // or belongs to another conversation or organization is not found and ends the walk.
  const ColumnValues conditions{{key(SchemaKey::CONVERSATION_ID), std::move(conversation_id)},
                                {key(SchemaKey::IS_ACTIVE), true},
                                {key(SchemaKey::ORGANIZATION_ID), std::move(organization_id)}};
  const std::vector<std::string> columns(TARGET_COLUMNS.begin(), TARGET_COLUMNS.end());
  // Newest first by the configured order column, so loaded.front() holds the newest active
  // message.
  std::vector<ColumnValues> newest = co_await state->data_store->read(
      MessageModel, QueryFilter{.conditions = conditions},
      QueryOptions{.columns = columns, .order_by = state->order_by, .order_desc = true, .limit = limit});
  if (newest.empty()) co_return std::vector<Message>{};

  // Rows keep their addresses in the deque, so the index and the walk refer to their ids in place.
  std::deque<ColumnValues> loaded;
  // Keys are views into the id strings stored in the deque rows; only content is ever moved out of
  // a row, never its id, so the keys stay valid.
  std::unordered_map<std::string_view, ColumnValues*> index;
  // On a duplicate id, emplace keeps the first row indexed and ignores the later one.
  auto keep = [&](std::vector<ColumnValues>& rows) {
    for (auto& row : rows) {
      loaded.push_back(std::move(row));
      if (const std::string* id = text_of(loaded.back(), SchemaKey::ID)) index.emplace(*id, &loaded.back());
    }
  };
  index.reserve(newest.size());
  keep(newest);
  // A newest row without a text id leaves next empty when no last_message_id is given, and the
  // branch is then empty.
  const std::string* newest_id = text_of(loaded.front(), SchemaKey::ID);
  std::optional<std::string_view> next;
  // An empty last_message_id counts as none, and the walk starts from the newest message. A given
  // id not among the newest rows is fetched by id, like any parent.
  if (non_empty(last_message_id)) {
    next = *last_message_id;
  } else if (newest_id != nullptr) {
    next = *newest_id;
  }

  std::vector<Message> branch;
  // A parent link that leads back into the branch ends the walk, as a missing parent does:
  // messages never repeat.
  std::unordered_set<std::string_view> visited;
  // The walk stops at limit messages, at a missing parent or at a repeated id. Example: with limit
  // 10 and a chain of 14 linked messages, the last 10 are returned.
  while (next && branch.size() < limit && !visited.contains(*next)) {
    auto found = index.find(*next);
    if (found == index.end()) {
      // Each parent outside the rows read so far costs one query; if it finds nothing, the walk
      // ends with the messages gathered so far.
      QueryFilter by_id{.conditions = conditions};
      by_id.conditions.emplace_back(key(SchemaKey::ID), std::string(*next));
      std::vector<ColumnValues> rows =
          co_await state->data_store->read(MessageModel, std::move(by_id), QueryOptions{.columns = columns, .limit = 1});
      keep(rows);
      found = index.find(*next);
      if (found == index.end()) break;
    }
    // The stored view points at the row's id inside the deque, so it stays valid as later lookups
    // keep more rows.
    visited.insert(found->first);
    ColumnValues& row = *found->second;
    const std::string* role_text = text_of(row, SchemaKey::ROLE);
    // A row without a text role fails the whole retrieval rather than being skipped.
    if (role_text == nullptr) throw zelk::ValueError("None is not a valid MessageRole");
    MessageRole role = zelk_inference::parse_message_role(*role_text);
    // The walk never comes back to a row, so its content moves into the message.
    std::string* content = row_text(row, SchemaKey::CONTENT);
    // The role is written back in its canonical text form, and a missing content column gives an
    // empty content.
    branch.push_back(Message{std::string(to_string(role)), {content != nullptr ? std::move(*content) : std::string()},
                             stored_metadata(*state, row)});
    const std::string* parent = text_of(row, SchemaKey::PARENT_ID);
    // A null parent ends the walk. A root user message is parented to the conversation id, so the
    // walk ends there after one by-id lookup, unless a message has that id.
    next = parent != nullptr ? std::optional<std::string_view>(*parent) : std::nullopt;
  }
  // Messages were collected newest to oldest; reversing gives oldest first.
  std::reverse(branch.begin(), branch.end());
  co_return branch;
}

// The user-assistant pairs of the history, in order. With `take` the paired messages are moved
// out of the history, which is then only good for a fallback when no pair was found.
std::vector<MessagePair> group_message_pairs(const ChatHistoryManager::State& state, std::vector<Message>& history,
                                             bool take) {
  if (history.size() < MESSAGE_TUPLE_LENGTH) {
    state.logger->warning("History contains fewer than %s messages. Cannot create pairs.",
                          static_cast<std::int64_t>(MESSAGE_TUPLE_LENGTH));
    return {};
  }
  std::size_t n = history.size();
  // Pairs are taken at even positions from the oldest message. Example: user, user, assistant,
  // user, assistant drops the last message and checks user-user and assistant-user, skipping both.
  if (n % 2 == 1) {
    --n;
    state.logger->warning("History contains an odd number of messages. Skipping the last message: %s.",
                          message_text(history.back()));
  }
  const std::string user = std::string(to_string(MessageRole::USER));
  const std::string assistant = std::string(to_string(MessageRole::ASSISTANT));
  std::vector<MessagePair> pairs;
  pairs.reserve(n / MESSAGE_TUPLE_LENGTH);
  for (std::size_t i = 0; i < n; i += MESSAGE_TUPLE_LENGTH) {
    Message& first = history[i];
    Message& second = history[i + 1];
    if (first.role == user && second.role == assistant) {
      // Only matching pairs are moved, so when no pair is found history is still whole for the
      // fallback.
      if (take) {
        pairs.emplace_back(std::move(first), std::move(second));
      } else {
        pairs.emplace_back(first, second);
      }
    } else {
      state.logger->warning("Expected user-assistant pair but found %s-%s. Skipping.", first.role, second.role);
    }
  }
  return pairs;
}

// The messages of the pairs in order, moved out of them.
std::vector<Message> flatten_pairs(std::vector<MessagePair> pairs) {
  std::vector<Message> messages;
  messages.reserve(pairs.size() * MESSAGE_TUPLE_LENGTH);
  for (auto& [user, assistant] : pairs) {
    messages.push_back(std::move(user));
    messages.push_back(std::move(assistant));
  }
  return messages;
}

zelk::aio::Task<std::vector<Message>> retrieve_history(State state, std::string conversation_id,
                                                       std::string organization_id, RetrieveOptions options) {
  std::vector<Message> history = co_await read_branch(state, std::move(conversation_id), std::move(organization_id),
                                                      options.pair_limit, std::move(options.last_message_id));
  // An empty branch returns at once, without the processor and without a warning.
  if (history.empty()) co_return std::vector<Message>{};
  // Without a processor the pairs are the answer whenever there is one, so the history is not
  // needed afterwards and its messages move into them.
  std::vector<MessagePair> pairs = group_message_pairs(*state, history, !state->processor);
  // The processor receives the pairs and the current user message, if any, and its result replaces
  // the pairs.
  if (state->processor) pairs = co_await state->processor->process(std::move(pairs), std::move(options.user_message));
  // Reached both when grouping finds no pair and when the processor returns none. With a
  // processor, grouping copied the messages, so history is whole in either case.
  if (pairs.empty()) {
    state->logger->warning("No relevant message pairs found in history. Returning %s history.",
                           state->fallback_to_original_history ? "original" : "empty");
    if (state->fallback_to_original_history) co_return history;
    co_return std::vector<Message>{};
  }
  co_return flatten_pairs(std::move(pairs));
}

zelk::aio::Task<RunResult> run_operation(State state, RunArguments kwargs) {
  // Presence of both ids is checked before the operation, so a missing id is reported first; their
  // types are checked afterwards by text_argument.
  if (!kwargs.contains(schema::Parameter::CONVERSATION_ID)) {
    throw zelk::ValueError("The input kwargs for chat history manager must include a `conversation_id` key.");
  }
  if (!kwargs.contains(schema::Parameter::ORGANIZATION_ID)) {
    throw zelk::ValueError("The input kwargs for chat history manager must include a `organization_id` key.");
  }
  auto operation_entry = kwargs.find(schema::Parameter::OPERATION);
  // The operation must be held as an OperationType alternative; a plain value under that key is
  // refused like a missing one.
  if (operation_entry == kwargs.end() || !std::holds_alternative<OperationType>(operation_entry->second)) {
    throw zelk::ValueError(
        "The input kwargs for chat history manager must include an `operation` key with either "
        "`RETRIEVE` or `STORE` as the value.");
  }
  OperationType operation = std::get<OperationType>(operation_entry->second);
  std::string conversation_id = text_argument(kwargs, schema::Parameter::CONVERSATION_ID);
  std::string organization_id = text_argument(kwargs, schema::Parameter::ORGANIZATION_ID);
  std::optional<std::string> user_message = optional_text(kwargs, schema::Parameter::USER_MESSAGE);

  // Any operation other than RETRIEVE takes the STORE path below.
  if (operation == OperationType::RETRIEVE) {
    RetrieveOptions options{.user_message = std::move(user_message)};
    const zelk::Value* pair_limit = plain_argument(kwargs, schema::Parameter::PAIR_LIMIT);
    if (pair_limit != nullptr && !pair_limit->is_null()) {
      if (!pair_limit->is_int()) wrong_kind(schema::Parameter::PAIR_LIMIT, "an integer or None", *pair_limit);
      // Without a pair_limit, or with null, the RetrieveOptions default stands.
      options.pair_limit = pair_limit->as_int();
    }
    options.last_message_id = optional_text(kwargs, schema::Parameter::LAST_MESSAGE_ID);
    co_return co_await retrieve_history(std::move(state), std::move(conversation_id), std::move(organization_id),
                                        std::move(options));
  }

  std::optional<std::string> assistant_message = optional_text(kwargs, schema::Parameter::ASSISTANT_MESSAGE);
  // Empty text counts as missing for both messages, so a stored exchange always has two non-empty
  // contents.
  if (!non_empty(user_message) || !non_empty(assistant_message)) {
    throw zelk::ValueError(
        "The input kwargs for chat history manager must include `user_message` and "
        "`assistant_message` keys for the `STORE` operation.");
  }
  StoreOptions options{
      .user_message_id = optional_text(kwargs, schema::Parameter::USER_MESSAGE_ID),
      .assistant_message_id = optional_text(kwargs, schema::Parameter::ASSISTANT_MESSAGE_ID),
      .parent_id = optional_text(kwargs, schema::Parameter::PARENT_ID),
      .feedback = optional_text(kwargs, schema::Parameter::FEEDBACK),
      .source = optional_text(kwargs, schema::Parameter::SOURCE),
      .user_metadata = optional_map(kwargs, schema::Parameter::USER_METADATA),
      .assistant_metadata = optional_map(kwargs, schema::Parameter::ASSISTANT_METADATA),
  };
  // is_active keeps the StoreOptions default unless it is given as a boolean.
  const zelk::Value* is_active = plain_argument(kwargs, schema::Parameter::IS_ACTIVE);
  if (is_active != nullptr && !is_active->is_null()) {
    if (!is_active->is_bool()) wrong_kind(schema::Parameter::IS_ACTIVE, "a boolean or None", *is_active);
    options.is_active = is_active->as_bool();
  }
  co_await store_exchange(std::move(state), std::move(conversation_id), std::move(organization_id),
                          std::move(*user_message), std::move(*assistant_message), std::move(options));
  // STORE yields an empty result.
  co_return std::nullopt;
}

}  // namespace

ChatHistoryManager::ChatHistoryManager(std::shared_ptr<zelk_datastore::BaseSQLDataStore> data_store,
                                       ChatHistoryManagerOptions options) {
  // A null store is refused here, so every operation can use the store without checking it. The
  // logger is taken once and shared by all operations.
  if (!data_store) throw zelk::ValueError("ChatHistoryManager needs a data store");
  state_ = std::make_shared<const State>(State{.data_store = std::move(data_store),
                                               .order_by = std::move(options.order_by),
                                               .processor = std::move(options.processor),
                                               .fallback_to_original_history = options.fallback_to_original_history,
                                               .logger = zelk_core::LoggerManager().get_logger("ChatHistoryManager")});
}

const std::shared_ptr<zelk_datastore::BaseSQLDataStore>& ChatHistoryManager::data_store() const noexcept {
  return state_->data_store;
}
const std::string& ChatHistoryManager::order_by() const noexcept { return state_->order_by; }
const std::shared_ptr<chat_history_processor::BaseChatHistoryProcessor>& ChatHistoryManager::processor()
    const noexcept {
  return state_->processor;
}
bool ChatHistoryManager::fallback_to_original_history() const noexcept {
  return state_->fallback_to_original_history;
}

// Each call passes a copy of the shared state pointer, which keeps the state alive while the task
// is pending.
zelk::aio::Task<RunResult> ChatHistoryManager::_run(RunArguments kwargs) {
  return run_operation(state_, std::move(kwargs));
}

zelk::aio::Task<void> ChatHistoryManager::store(std::string conversation_id, std::string organization_id,
                                                std::string user_message, std::string assistant_message,
                                                StoreOptions options) {
  return store_exchange(state_, std::move(conversation_id), std::move(organization_id), std::move(user_message),
                        std::move(assistant_message), std::move(options));
}

zelk::aio::Task<void> ChatHistoryManager::update(std::string conversation_id, std::string message_id,
                                                 UpdateOptions options) {
  return update_message(state_, std::move(conversation_id), std::move(message_id), std::move(options));
}

zelk::aio::Task<std::vector<Message>> ChatHistoryManager::retrieve(std::string conversation_id,
                                                                   std::string organization_id,
                                                                   RetrieveOptions options) {
  return retrieve_history(state_, std::move(conversation_id), std::move(organization_id), std::move(options));
}

namespace detail {

// The test entry points call the step functions directly with the manager's state, skipping
// pairing and the processor.
zelk::aio::Task<std::vector<Message>> ChatHistoryManagerAccess::retrieve(const ChatHistoryManager& manager,
                                                                         std::string conversation_id,
                                                                         std::string organization_id,
                                                                         std::int64_t pair_limit,
                                                                         std::optional<std::string> last_message_id) {
  return read_branch(manager.state_, std::move(conversation_id), std::move(organization_id), pair_limit,
                     std::move(last_message_id));
}

zelk::aio::Task<void> ChatHistoryManagerAccess::update_conversation_updated_time(const ChatHistoryManager& manager,
                                                                                 std::string conversation_id) {
  return touch_conversation(manager.state_, std::move(conversation_id));
}

}  // namespace detail

}  // namespace zelk_memory::chat_history_manager
