#include <zelk/py/text.hpp>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "utf8.hpp"
#include <zelk/errors.hpp>

namespace zelk::py {

bool is_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

namespace {

enum class Side { Left = 1, Right = 2, Both = 3 };

// Whether the code point at `pos` is whitespace; `len` gets its length in bytes. UnicodeError
// when the bytes there are not UTF-8.
inline bool space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
    len = 1;
    return is_space(byte);
  }
  char32_t cp;
  len = detail::decode_utf8(text, pos, cp);
  if (len == 0) detail::throw_invalid_utf8(text, pos);
  return is_space(cp);
}

// Stripping whitespace walks the bytes once: what is kept is a slice of valid UTF-8 as given.
std::string strip_space(std::string_view text, Side side) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    if (space_at(text, pos, len)) continue;
    begin = std::min(begin, pos);
    end = pos + len;
  }
  if (!(static_cast<int>(side) & static_cast<int>(Side::Left))) begin = 0;
  if (!(static_cast<int>(side) & static_cast<int>(Side::Right))) end = text.size();
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string strip_impl(std::string_view text, const std::optional<std::string_view>& chars,
                       Side side) {
  if (!chars) return strip_space(text, side);
  std::u32string cps = detail::to_code_points(text);
  std::u32string set;
  if (chars) set = detail::to_code_points(*chars);
  auto strippable = [&](char32_t cp) {
    return chars ? set.find(cp) != std::u32string::npos : is_space(cp);
  };
  std::size_t begin = 0, end = cps.size();
  if (static_cast<int>(side) & static_cast<int>(Side::Left))
    while (begin < end && strippable(cps[begin])) ++begin;
  if (static_cast<int>(side) & static_cast<int>(Side::Right))
    while (end > begin && strippable(cps[end - 1])) --end;
  return detail::from_code_points(std::u32string_view(cps).substr(begin, end - begin));
}

icu::UnicodeString to_icu(std::string_view text) {
  detail::to_code_points(text);  // validates: ICU would substitute silently
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

bool isspace(std::string_view text) {
  std::u32string cps = detail::to_code_points(text);
  return !cps.empty() &&
         std::all_of(cps.begin(), cps.end(), [](char32_t c) { return is_space(c); });
}

std::string strip(std::string_view text, std::optional<std::string_view> chars) {
  return strip_impl(text, chars, Side::Both);
}
std::string lstrip(std::string_view text, std::optional<std::string_view> chars) {
  return strip_impl(text, chars, Side::Left);
}
std::string rstrip(std::string_view text, std::optional<std::string_view> chars) {
  return strip_impl(text, chars, Side::Right);
}

std::vector<std::string> split(std::string_view text, std::optional<std::string_view> sep,
                               int maxsplit) {
  std::vector<std::string> parts;
  if (sep) {
    if (sep->empty()) throw zelk::ValueError("empty separator");
    detail::to_code_points(text);
    detail::to_code_points(*sep);
    // Valid UTF-8 is self-synchronising: a byte match is a code point match.
    std::size_t start = 0;
    while (maxsplit < 0 || static_cast<int>(parts.size()) < maxsplit) {
      std::size_t at = text.find(*sep, start);
      if (at == std::string_view::npos) break;
      parts.emplace_back(text.substr(start, at - start));
      start = at + sep->size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
  }

  // The words are slices of the bytes as given; every byte is still checked, in order.
  const std::size_t n = text.size();
  std::size_t i = 0, len = 0;
  while (true) {
    while (i < n && space_at(text, i, len)) i += len;
    if (i == n) break;
    if (maxsplit >= 0 && static_cast<int>(parts.size()) == maxsplit) {
      // The remainder is kept whole, trailing whitespace included.
      for (std::size_t pos = i; pos < n; pos += len) space_at(text, pos, len);
      parts.emplace_back(text.substr(i));
      break;
    }
    std::size_t j = i;
    while (j < n && !space_at(text, j, len)) j += len;
    parts.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  std::u32string cps = detail::to_code_points(text);
  std::u32string_view view(cps);
  auto is_break = [](char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
  };
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0, n = cps.size();
  while (i < n) {
    if (!is_break(cps[i])) {
      ++i;
      continue;
    }
    std::size_t eol = i;
    i += (cps[i] == '\r' && i + 1 < n && cps[i + 1] == '\n') ? 2 : 1;
    lines.push_back(detail::from_code_points(view.substr(start, (keepends ? i : eol) - start)));
    start = i;
  }
  if (start < n) lines.push_back(detail::from_code_points(view.substr(start)));
  return lines;
}

namespace {

// ASCII text lower-cases and folds to the same text with A-Z mapped to a-z (no other ASCII
// character has a case or a compatibility form): the common text skips ICU.
std::optional<std::string> ascii_lowered(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::nullopt;
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string lower(std::string_view text) {
  if (auto ascii = ascii_lowered(text)) return std::move(*ascii);
  return from_icu(to_icu(text).toLower(icu::Locale::getRoot()));
}

std::string upper(std::string_view text) {
  return from_icu(to_icu(text).toUpper(icu::Locale::getRoot()));
}

std::string casefold(std::string_view text) {
  return from_icu(to_icu(text).foldCase(U_FOLD_CASE_DEFAULT));
}

namespace {

// A C0 or C1 control character outside Python's whitespace set (NUL, escape, delete, U+0080–
// U+0084, U+0086–U+009F): shown as nothing, like a default-ignorable code point, and dropped like
// one. The whitespace controls (tab, the line breaks, U+001C–U+001F, U+0085) split words as the
// rest of the library's text handling does, so they stay.
bool is_invisible_control(char32_t cp) noexcept {
  return (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) && !is_space(cp);
}

}  // namespace

// NFKC_Casefold is exactly that mapping: it also drops Default_Ignorable_Code_Point. It keeps
// control characters, which are dropped first, so that what surrounds one composes as it would
// around an ignorable code point.
std::string fold_for_matching(std::string_view text) {
  if (auto ascii = ascii_lowered(text)) {
    std::erase_if(*ascii, [](char c) { return is_invisible_control(static_cast<unsigned char>(c)); });
    return std::move(*ascii);
  }
  // Looked up once under the language's own guard: ICU builds the instance behind a lock that
  // the thread sanitizer cannot see, so two first callers on two threads look unordered to it.
  static const std::pair<const icu::Normalizer2*, UErrorCode> nfkc_casefold = [] {
    UErrorCode failure = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFKCCasefoldInstance(failure);
    return std::pair{instance, failure};
  }();
  const icu::Normalizer2* normalizer = nfkc_casefold.first;
  if (U_FAILURE(nfkc_casefold.second)) {
    throw RuntimeError(std::string("Unicode normalisation data unavailable: ") + u_errorName(nfkc_casefold.second));
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString visible = to_icu(text);
  const std::int32_t length = visible.length();
  char16_t* units = visible.getBuffer(length);  // each control is one UTF-16 unit
  if (units == nullptr) throw std::bad_alloc();
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    if (!is_invisible_control(units[i])) units[kept++] = units[i];
  }
  visible.releaseBuffer(kept);
  icu::UnicodeString folded = normalizer->normalize(visible, status);
  if (U_FAILURE(status)) throw RuntimeError(std::string("Unicode normalisation failed: ") + u_errorName(status));
  return from_icu(folded);
}

}  // namespace zelk::py
