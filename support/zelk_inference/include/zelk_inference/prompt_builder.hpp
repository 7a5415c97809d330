#pragma once
// Prompt templates: a system and a user template whose "{name}" placeholders are filled from
// prompt variables ("{{" and "}}" stand for literal braces).
#include <string>
#include <vector>

#include <zelk/value.hpp>
#include <zelk_inference/message.hpp>

namespace zelk_inference {

class PromptBuilder {
 public:
  PromptBuilder() = default;
  PromptBuilder(std::string system_template, std::string user_template)
      : system_template_(std::move(system_template)), user_template_(std::move(user_template)) {}

  const std::string& system_template() const noexcept { return system_template_; }
  const std::string& user_template() const noexcept { return user_template_; }

  // A system message (when its template is not empty) and a user message (when its template
  // is not empty). A variable shows as Python's str() of its value; a placeholder without a
  // variable raises zelk::KeyError naming it; a lone brace raises zelk::ValueError.
  std::vector<Message> format(const zelk::ValueMap& variables) const;

  // One template filled in.
  static std::string fill(const std::string& text, const zelk::ValueMap& variables);

 private:
  std::string system_template_;
  std::string user_template_;
};

}  // namespace zelk_inference
