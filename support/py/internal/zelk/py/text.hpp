#pragma once
// Python str methods on UTF-8 text, with Python's whitespace set and full Unicode case
// mappings. Text that is not valid UTF-8 raises zelk::UnicodeError.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::py {

// Python's whitespace: \t \n \v \f \r, U+001C–U+001F, space, U+0085, U+00A0, U+1680,
// U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp) noexcept;

// str.isspace(): non-empty and whitespace only.
bool isspace(std::string_view text);

// str.strip()/lstrip()/rstrip(): whitespace, or any code point of `chars` when given.
std::string strip(std::string_view text, std::optional<std::string_view> chars = std::nullopt);
std::string lstrip(std::string_view text, std::optional<std::string_view> chars = std::nullopt);
std::string rstrip(std::string_view text, std::optional<std::string_view> chars = std::nullopt);

// str.split(): without `sep`, on runs of whitespace with no empty parts; with `sep`, on each
// occurrence (empty parts kept). At most `maxsplit` splits when it is not negative. An empty
// `sep` raises ValueError "empty separator".
std::vector<std::string> split(std::string_view text,
                               std::optional<std::string_view> sep = std::nullopt,
                               int maxsplit = -1);

// separator.join(parts).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// str.splitlines(): breaks at \n, \r, \r\n, \v, \f, U+001C–U+001E, U+0085, U+2028 and
// U+2029; a final line break adds no empty line. `keepends` keeps the breaks.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// Full Unicode case mappings ("İ".lower() is "i̇", "ß".upper() is "SS", final sigma).
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// Full case folding ("ß" → "ss").
std::string casefold(std::string_view text);

// The form in which two texts are compared for matching, never shown: Unicode compatibility
// normalisation (fullwidth "Ａ" → "A", no-break space → space) and full case folding, with the
// default-ignorable code points (zero-width space and joiners, soft hyphen, variation
// selectors) and the control characters that are not whitespace (NUL, escape, delete, the C1
// controls but U+0085) removed, so "re\u00ADspond", "re\0spond" and "ｒｅｓｐｏｎｄ" all read
// "respond". Whitespace controls (tab, line breaks, U+001C–U+001F) are kept.
std::string fold_for_matching(std::string_view text);

}  // namespace zelk::py
