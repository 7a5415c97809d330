#pragma once
// A chat message: a role text ("user", "assistant", "system", …) and an ordered list of
// content parts, each a text or a non-text part such as an attachment.
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelk_inference {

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

  // One message of that role whose single content part is the text.
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message system(std::string text);

  // The text parts joined by "\n", in order; non-text parts are skipped.
  std::string text() const;

  friend bool operator==(const Message&, const Message&) = default;
};

std::ostream& operator<<(std::ostream& out, const Attachment& attachment);
std::ostream& operator<<(std::ostream& out, const Message& message);

}  // namespace zelk_inference
