#pragma once
// A chat message: a role text ("user", "assistant", "system", …), an ordered list of content
// parts, each a text or a non-text part such as an attachment, and metadata (a JSON value, by
// default an empty map).
#include <array>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <zelk/json.hpp>

namespace zelk_inference {

// The roles of the library's own message factories, by their text values "system", "user"
// and "assistant".
enum class MessageRole { SYSTEM, USER, ASSISTANT };
inline constexpr std::array<MessageRole, 3> MESSAGE_ROLES = {MessageRole::SYSTEM, MessageRole::USER,
                                                             MessageRole::ASSISTANT};
std::string_view to_string(MessageRole role);
// The member whose value is `text`; zelk::ValueError "'<text>' is not a valid MessageRole".
MessageRole parse_message_role(std::string_view text);

// A non-text content part: inline data or a URL, with its media type.
struct Attachment {
  std::string mime_type;
  std::string data_or_url;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

using ContentPart = std::variant<std::string, Attachment>;

// The type name of a part as error messages show it: "str" for a text, "Attachment" otherwise.
std::string_view type_name(const ContentPart& part);

struct Message {
  std::string role;
  std::vector<ContentPart> contents;
  zelk::Json metadata = zelk::Json::object();

  // One message of that role whose single content part is the text.
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message system(std::string text);
  // Messages with several content parts and the given metadata.
  static Message user(std::vector<ContentPart> contents, zelk::Json metadata);
  static Message assistant(std::vector<ContentPart> contents, zelk::Json metadata);
  static Message system(std::vector<ContentPart> contents, zelk::Json metadata);

  // The text parts joined by "\n", in order; non-text parts are skipped.
  std::string text() const;

  friend bool operator==(const Message&, const Message&) = default;
};

std::ostream& operator<<(std::ostream& out, const Attachment& attachment);
std::ostream& operator<<(std::ostream& out, const Message& message);

}  // namespace zelk_inference
