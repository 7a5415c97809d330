// A model's text answer: JSON extraction (whole text, fenced block, outer brackets), the
// engine bridge's contract reading for both contracts, and the JSON output parser.
#include <cstdint>
#include <string>

#include <zelk/errors.hpp>
#include <zelk/py/errors.hpp>
#include <zelk/value.hpp>
#include <zelk_inference/invoker.hpp>
#include <zelk_inference/output_parser.hpp>
#include "clients/mem0/sdk/mem0_sdk_zelk_inference.hpp"

namespace bridge = zelk_memory::clients::mem0::sdk::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto quietly = [](auto&& step) {
    try {
      step();
    } catch (const zelk::Error&) {
    }
  };
  quietly([&] { (void)bridge::extract_json_candidate(text); });
  const zelk::Value json_object = zelk::ValueMap{{"type", "json_object"}};
  for (const char* contract : {"facts", "memory"}) {
    quietly([&] { (void)bridge::extract_text_from_lm_output(text, nullptr, json_object, std::string(contract)); });
  }
  quietly([&] { (void)zelk_inference::JSONOutputParser().parse(zelk_inference::LMOutput(text)); });
  return 0;
}
