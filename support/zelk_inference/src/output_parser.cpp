#include <zelk_inference/output_parser.hpp>

#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/text.hpp>

namespace zelk_inference {

zelk::Value JSONOutputParser::parse(const LMOutput& output) const {
  if (!output.structured().is_null()) return output.structured();
  std::string text = zelk::py::strip(output.response());
  // A fenced block: drop the opening fence line (with any language tag) and the closing fence.
  if (text.starts_with("```")) {
    std::size_t first_break = text.find('\n');
    std::size_t last_fence = text.rfind("```");
    if (first_break != std::string::npos && last_fence > first_break) {
      text = zelk::py::strip(std::string_view(text).substr(first_break + 1, last_fence - first_break - 1));
    }
  }
  return zelk::Value::from_json(zelk::py::loads(text));
}

}  // namespace zelk_inference
