#include <zelk_inference/message.hpp>

#include <ostream>

#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>

namespace zelk_inference {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::SYSTEM:
      return "system";
    case MessageRole::USER:
      return "user";
    case MessageRole::ASSISTANT:
      return "assistant";
  }
  return "?";
}

MessageRole parse_message_role(std::string_view text) {
  for (MessageRole role : MESSAGE_ROLES) {
    if (to_string(role) == text) return role;
  }
  throw zelk::ValueError(zelk::py::repr(text) + " is not a valid MessageRole");
}

std::string_view type_name(const ContentPart& part) {
  return std::holds_alternative<std::string>(part) ? "str" : "Attachment";
}

Message Message::user(std::string text) { return Message{"user", {std::move(text)}}; }
Message Message::assistant(std::string text) { return Message{"assistant", {std::move(text)}}; }
Message Message::system(std::string text) { return Message{"system", {std::move(text)}}; }

Message Message::user(std::vector<ContentPart> contents, zelk::Json metadata) {
  return Message{"user", std::move(contents), std::move(metadata)};
}
Message Message::assistant(std::vector<ContentPart> contents, zelk::Json metadata) {
  return Message{"assistant", std::move(contents), std::move(metadata)};
}
Message Message::system(std::vector<ContentPart> contents, zelk::Json metadata) {
  return Message{"system", std::move(contents), std::move(metadata)};
}

std::string Message::text() const {
  std::string joined;
  bool first = true;
  for (const ContentPart& part : contents) {
    const auto* text = std::get_if<std::string>(&part);
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    first = false;
    joined += *text;
  }
  return joined;
}

std::ostream& operator<<(std::ostream& out, const Attachment& attachment) {
  return out << "Attachment(mime_type=" << zelk::py::repr(attachment.mime_type)
             << ", data_or_url=" << zelk::py::repr(attachment.data_or_url) << ")";
}

std::ostream& operator<<(std::ostream& out, const Message& message) {
  out << "Message(role=" << zelk::py::repr(message.role) << ", contents=[";
  bool first = true;
  for (const ContentPart& part : message.contents) {
    if (!first) out << ", ";
    first = false;
    if (const auto* text = std::get_if<std::string>(&part)) {
      out << zelk::py::repr(*text);
    } else {
      out << std::get<Attachment>(part);
    }
  }
  out << "]";
  if (!(message.metadata.is_object() && message.metadata.empty())) {
    out << ", metadata="
        << message.metadata.dump(-1, ' ', false, zelk::Json::error_handler_t::replace);
  }
  return out << ")";
}

}  // namespace zelk_inference
