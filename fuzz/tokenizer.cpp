// The guardrail's word tokenizer on arbitrary bytes (a caller's message, not necessarily UTF-8).
#include <cstdint>
#include <string_view>

#include <zelk/nlp/nlp.hpp>
#include <zelk/errors.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto model = nlp::make_word_tokenizer("en_core_web_sm");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    std::size_t covered = 0;
    for (const nlp::Token& token : model->tokenize(text)) {
      if (token.text.empty()) __builtin_trap();  // an empty token would match every phrase
      covered += token.text.size();
    }
    // Tokens are pieces of the text (a line-break run becomes one space token).
    if (covered > size) __builtin_trap();
  } catch (const zelk::Error&) {
  }
  return 0;
}
