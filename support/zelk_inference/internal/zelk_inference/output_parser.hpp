#pragma once
// Output parsers turn a model answer into the value a request processor answers.
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>

namespace zelk_inference {

class BaseOutputParser {
 public:
  virtual ~BaseOutputParser() = default;
  virtual zelk::Value parse(const LMOutput& output) const = 0;
};

// The structured output when the answer has one; otherwise the JSON value of the text, which
// may stand inside a fenced code block ("```json" … "```"). zelk::JsonDecodeError when the
// text holds no JSON; zelk::py::RecursionError for JSON nested deeper than 512 levels.
class JSONOutputParser : public BaseOutputParser {
 public:
  zelk::Value parse(const LMOutput& output) const override;
};

}  // namespace zelk_inference
