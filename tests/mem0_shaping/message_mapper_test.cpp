/*
 * Checks Mem0MessageMapper::mapping_messages, which turns each message into a Mem0Message with its
 * role and the trimmed text of its first content part. Progress is logged at DEBUG for each
 * message and at INFO at the end. Any fault is logged once at ERROR and raised as a single
 * RuntimeError that carries the original error as its nested cause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include "clients/mem0/core/mem0_message_mapper.hpp"
#include <zelk_testing/log_capture.hpp>

namespace zelk_memory::clients::mem0::core {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using zelk_inference::Attachment;
using zelk_inference::Message;

const std::string LOGGER = "zelk_memory.clients.mem0.core.mem0_message_mapper";
const std::string FAILED = "Failed to convert messages to Mem0 format: ";

using RoleAndContent = std::pair<std::string, std::string>;

// Flattens results to role and content pairs, so the whole list is compared in one expectation.
std::vector<RoleAndContent> fields(const std::vector<Mem0Message>& messages) {
  std::vector<RoleAndContent> out;
  for (const auto& m : messages) out.emplace_back(m.role(), m.content());
  return out;
}

// Only the first part is read, so a second text part or an attachment after the text is ignored,
// and an all-blank first part maps to "". The logged content_length counts characters: "héllo" is
// logged as 5.
TEST(Mem0MessageMapper, MapsRoleAndFirstTrimmedTextPart) {
  zelk::testing::LogCapture cap;
  const std::vector<Message> messages{
      Message{"user", {std::string(" \n I like tea \t"), std::string("ignored second part")}},
      Message{"assistant", {std::string("\u00a0\u3000")}},
      Message{"system", {std::string("héllo"), Attachment{"image/png", "data"}}},
  };
  EXPECT_EQ(fields(Mem0MessageMapper().mapping_messages(messages)),
            (std::vector<RoleAndContent>{{"user", "I like tea"}, {"assistant", ""}, {"system", "héllo"}}));
  EXPECT_THAT(cap.messages("DEBUG"), ElementsAre("Converting 3 messages to Mem0 format",
                                                 "Converted message 0: role='user', content_length=10",
                                                 "Converted message 1: role='assistant', content_length=0",
                                                 "Converted message 2: role='system', content_length=5"));
  EXPECT_THAT(cap.messages("INFO"), ElementsAre("Successfully converted 3 messages to Mem0 format"));
  // The first record carries the mapper's module-path logger name.
  EXPECT_EQ(cap.records().front().logger, LOGGER);
}

TEST(Mem0MessageMapper, EmptyListGivesEmptyList) {
  zelk::testing::LogCapture cap;
  EXPECT_TRUE(Mem0MessageMapper().mapping_messages(std::vector<Message>{}).empty());
  EXPECT_THAT(cap.messages(), ElementsAre("Converting 0 messages to Mem0 format",
                                          "Successfully converted 0 messages to Mem0 format"));
}

// Which error the runtime failure carries as its cause.
enum class Cause { Value, Type, Any };

// The failing index is the message's position in the list, so the third message is "Message 2".
// For roles outside the accepted set, including a capitalised "User", the mapper warns "using
// as-is" and then still fails. The cause's text is not the mapper's own, so only the prefix and a
// longer length are checked.
TEST(Mem0MessageMapper, EveryFaultBecomesOneRuntimeFailure) {
  struct Case {
    const char* name;
    std::optional<std::vector<Message>> messages;
    std::string text;  // the failure's text, or its start when the cause's text is not ours
    bool exact;
    Cause cause;
    std::string warning;
  };
  const Message ok = Message::user("fine");
  const Case cases[] = {
      {"first message without contents", std::vector<Message>{Message{"user", {}}},
       FAILED + "Message 0 has no contents", true, Cause::Value, ""},
      {"third message without contents", std::vector<Message>{ok, ok, Message{"user", {}}, ok},
       FAILED + "Message 2 has no contents", true, Cause::Value, ""},
      {"first part not text",
       std::vector<Message>{Message{"user", {Attachment{"image/png", "x"}, std::string("t")}}},
       FAILED + "Message 0 content must be string, got Attachment", true, Cause::Type, ""},
      {"role in capitals", std::vector<Message>{ok, Message{"User", {std::string("hi")}}}, FAILED, false,
       Cause::Any, "Message 1 has unsupported role 'User', using as-is"},
      {"unknown role", std::vector<Message>{Message{"tool", {std::string("hi")}}}, FAILED, false, Cause::Any,
       "Message 0 has unsupported role 'tool', using as-is"},
      {"no message list", std::nullopt, FAILED, false, Cause::Any, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::testing::LogCapture cap;
    try {
      (void)Mem0MessageMapper().mapping_messages(c.messages);
      ADD_FAILURE() << "no error";
    } catch (const zelk::RuntimeError& error) {
      const std::string text = error.what();
      if (c.exact) {
        EXPECT_EQ(text, c.text);
      } else {
        EXPECT_THAT(text, StartsWith(c.text));
        EXPECT_GT(text.size(), c.text.size());
      }
      // The ERROR line is exactly the thrown text, logged once.
      EXPECT_THAT(cap.messages("ERROR"), ElementsAre(text));
      try {
        // Rethrows the nested cause; Cause::Any accepts either a ValueError or a TypeError.
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "no cause";
      } catch (const zelk::ValueError&) {
        EXPECT_NE(c.cause, Cause::Type);
      } catch (const zelk::TypeError&) {
        EXPECT_NE(c.cause, Cause::Value);
      }
    }
    // A failed call never reaches the INFO summary.
    EXPECT_TRUE(cap.messages("INFO").empty());
    if (c.warning.empty()) {
      EXPECT_TRUE(cap.messages("WARNING").empty());
    } else {
      EXPECT_THAT(cap.messages("WARNING"), ElementsAre(c.warning));
    }
  }
}

}  // namespace
}  // namespace zelk_memory::clients::mem0::core
