// The guardrail's phrase matcher, with the built-in phrases, on arbitrary bytes (a caller's
// message, not necessarily UTF-8). Besides crashes, a finding is a text whose verdict changes
// once its invisible characters are taken out: a control character that is not whitespace, or
// a default-ignorable code point (zero-width space, soft hyphen, ...), must neither hide a
// phrase nor make one.
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/detail/utf8.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/text.hpp>
#include <zelk_guardrail/phrase_matcher.hpp>
#include <zelk_memory/config.hpp>

namespace {

bool invisible(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return (u_charType(c) == U_CONTROL_CHAR && !zelk::py::is_space(cp)) ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The text without its invisible characters; none when it is not UTF-8.
bool visible_part(std::string_view text, std::string& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t length = zelk::detail::decode_utf8(text, pos, cp);
    if (length == 0) return false;
    if (!invisible(cp)) out.append(text.substr(pos, length));
    pos += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zelk_guardrail::PhraseMatcherEngine engine({
      .banned_phrases = std::vector<std::string>(zelk_memory::config::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.begin(),
                                                 zelk_memory::config::DEFAULT_MEMORY_INPUT_GUARDRAIL_PHRASES.end()),
  });
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string visible;
  if (!visible_part(text, visible)) return 0;
  try {
    if (engine.check(text).reason != engine.check(visible).reason) __builtin_trap();
  } catch (const zelk::Error&) {
  }
  return 0;
}
