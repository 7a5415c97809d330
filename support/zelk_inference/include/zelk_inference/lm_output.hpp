#pragma once
// What a language model answers: its text and, when it was asked for structured output, the
// parsed value.
#include <string>

#include <zelk/value.hpp>

namespace zelk_inference {

// The members that readers of model output look up by name. A member the object lacks reads
// as none (the defaults); a reader may also throw, which callers treat as their rule says.
class LMOutputMembers {
 public:
  virtual ~LMOutputMembers() = default;
  virtual zelk::Value structured_output() const { return nullptr; }
  virtual zelk::Value text() const { return nullptr; }
  virtual zelk::Value texts() const { return nullptr; }
};

// A validated record that renders itself as a map (`model_dump()`).
class ModelDump {
 public:
  virtual ~ModelDump() = default;
  virtual zelk::Value model_dump() const = 0;
};

class LMOutput : public zelk::RuntimeObject, public LMOutputMembers {
 public:
  LMOutput() = default;
  explicit LMOutput(std::string text, zelk::Value structured_output = nullptr,
                    std::string finish_reason = {})
      : text_(std::move(text)),
        structured_output_(std::move(structured_output)),
        finish_reason_(std::move(finish_reason)) {}

  const std::string& response() const noexcept { return text_; }
  const zelk::Value& structured() const noexcept { return structured_output_; }
  const std::string& finish_reason() const noexcept { return finish_reason_; }

  zelk::Value structured_output() const override { return structured_output_; }
  zelk::Value text() const override { return text_; }
  std::string type_name() const override { return "LMOutput"; }

 private:
  std::string text_;
  zelk::Value structured_output_;  // none unless structured output was asked for and parsed
  std::string finish_reason_;
};

}  // namespace zelk_inference
