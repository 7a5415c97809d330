/*
 * Checks Message: the user, assistant and system factories, text() joining only text parts,
 * exact-text role parsing, and the stream form, which shows metadata only when the map is
 * non-empty.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <zelk/errors.hpp>
#include <zelk_inference/message.hpp>

namespace {

using zelk_inference::Attachment;
using zelk_inference::ContentPart;
using zelk_inference::Message;

TEST(MessageTest, FactoriesMakeOneTextPart) {
  struct Case {
    Message message;
    const char* role;
  };
  const Case cases[] = {
      {Message::user(" hi "), "user"},
      {Message::assistant(" hi "), "assistant"},
      {Message::system(" hi "), "system"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.role, c.role);
    // The factories neither trim nor alter the text they are given.
    EXPECT_EQ(c.message.contents, (std::vector<ContentPart>{" hi "}));  // kept as given
  }
}

TEST(MessageTest, TextJoinsTextPartsAndSkipsOthers) {
  // The attachment between the two strings is skipped, and the strings are joined with a newline.
  Message m{"user", {"first", Attachment{"image/png", "https://x/y.png"}, "second"}};
  EXPECT_EQ(m.text(), "first\nsecond");
  // A message with no parts gives empty text.
  EXPECT_EQ((Message{"user", {}}).text(), "");
  EXPECT_EQ(zelk_inference::type_name(m.contents[0]), "str");
  EXPECT_EQ(zelk_inference::type_name(m.contents[1]), "Attachment");
}

TEST(MessageTest, RolesReadBackFromTheirTextsOnly) {
  for (auto role : zelk_inference::MESSAGE_ROLES) {
    EXPECT_EQ(zelk_inference::parse_message_role(zelk_inference::to_string(role)), role);
  }
  EXPECT_EQ(zelk_inference::to_string(zelk_inference::MessageRole::ASSISTANT), "assistant");
  try {
    // Parsing is case-sensitive, so the capitalised text is rejected with a message that quotes
    // it.
    zelk_inference::parse_message_role("User");
    FAIL() << "a role text in capitals was accepted";
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "'User' is not a valid MessageRole");
  }
}

TEST(MessageTest, MetadataDefaultsToAnEmptyMapAndShowsOnlyWhenSet) {
  Message plain = Message::user("hi");
  EXPECT_EQ(plain.metadata, zelk::Json::object());
  std::ostringstream out;
  out << plain;
  EXPECT_EQ(out.str(), "Message(role='user', contents=['hi'])");
  // Once a key is set, metadata appears in the printed form as compact JSON.
  plain.metadata["k"] = 1;
  out.str("");
  out << plain;
  EXPECT_EQ(out.str(), "Message(role='user', contents=['hi'], metadata={\"k\":1})");
}

}  // namespace
