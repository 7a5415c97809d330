#include <gtest/gtest.h>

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
    EXPECT_EQ(c.message.contents, (std::vector<ContentPart>{" hi "}));  // kept as given
  }
}

TEST(MessageTest, TextJoinsTextPartsAndSkipsOthers) {
  Message m{"user", {"first", Attachment{"image/png", "https://x/y.png"}, "second"}};
  EXPECT_EQ(m.text(), "first\nsecond");
  EXPECT_EQ((Message{"user", {}}).text(), "");
  EXPECT_EQ(zelk_inference::type_name(m.contents[0]), "str");
  EXPECT_EQ(zelk_inference::type_name(m.contents[1]), "Attachment");
}

}  // namespace
