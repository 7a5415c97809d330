#include <zelk_inference/invoker.hpp>

#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>

namespace zelk_inference {

std::string PromptBuilder::fill(const std::string& text, const zelk::ValueMap& variables) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      std::size_t close = text.find('}', i + 1);
      if (close == std::string::npos) throw zelk::ValueError("Single '{' encountered in format string");
      std::string name = text.substr(i + 1, close - i - 1);
      const zelk::Value* value = variables.find(name);
      if (value == nullptr) throw zelk::KeyError(zelk::py::repr(name));
      out += zelk::py::str(*value);
      i = close;
    } else if (c == '}') {
      throw zelk::ValueError("Single '}' encountered in format string");
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<Message> PromptBuilder::format(const zelk::ValueMap& variables) const {
  std::vector<Message> messages;
  if (!system_template_.empty()) messages.push_back(Message::system(fill(system_template_, variables)));
  if (!user_template_.empty()) messages.push_back(Message::user(fill(user_template_, variables)));
  return messages;
}

}  // namespace zelk_inference
