// Python str methods on UTF-8 text: whitespace set, strip/split, case mappings.
#include <zelk/py/text.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cases.hpp"
#include <zelk/errors.hpp>

namespace {

using zelk::py::casefold;
using zelk::py::lower;
using zelk::py::split;
using zelk::py::strip;
using Parts = std::vector<std::string>;

// Every code point Python treats as whitespace, one after the other.
const std::string kAllSpaces =
    "\t\n\v\f\r\x1c\x1d\x1e\x1f \xc2\x85\xc2\xa0\xe1\x9a\x80"
    "\xe2\x80\x80\xe2\x80\x81\xe2\x80\x82\xe2\x80\x83\xe2\x80\x84\xe2\x80\x85\xe2\x80\x86"
    "\xe2\x80\x87\xe2\x80\x88\xe2\x80\x89\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
    "\xe2\x81\x9f\xe3\x80\x80";

TEST(PyTextTest, StripUsesPythonWhitespaceOrGivenChars) {
  zelk::py::testing::expect_texts({
      {strip(kAllSpaces + "a b" + kAllSpaces), "a b"},
      {zelk::py::lstrip("  a  "), "a  "},
      {zelk::py::rstrip("  a  "), "  a"},
      // Zero-width space (U+200B) and BOM are not whitespace.
      {strip("\xe2\x80\x8b"
             "a\xef\xbb\xbf"),
       "\xe2\x80\x8b"
       "a\xef\xbb\xbf"},
      {strip("xxhixyx", "xy"), "hi"},
      {strip("\xc3\xa9\xc3\xa9"
             "caf\xc3\xa9",
             "\xc3\xa9"),
       "caf"},
      {zelk::py::lstrip("--a--", "-"), "a--"},
      {zelk::py::rstrip("--a--", "-"), "--a"},
      {strip("abc", ""), "abc"},
      {strip(kAllSpaces), ""},
      {zelk::py::lstrip(kAllSpaces), ""},
      {zelk::py::rstrip(kAllSpaces), ""},
      {zelk::py::lstrip("\xc2\xa0" "a\xc2\xa0"), "a\xc2\xa0"},
      {zelk::py::rstrip("\xc2\xa0\xc3\xa9\xc2\xa0"), "\xc2\xa0\xc3\xa9"},
  });
  EXPECT_TRUE(zelk::py::isspace(kAllSpaces));
  EXPECT_FALSE(zelk::py::isspace(""));
  EXPECT_FALSE(zelk::py::isspace(" \xe2\x80\x8b"));
}

TEST(PyTextTest, SplitOnWhitespaceOrSeparator) {
  zelk::py::testing::expect_lists({
      {split("  a  b\xe3\x80\x80"
             "c\x1f "),
       {"a", "b", "c"}},
      {split(""), {}},
      {split(kAllSpaces), {}},
      {split("  a b c  ", std::nullopt, 1), {"a", "b c  "}},
      {split("  a b  ", std::nullopt, 0), {"a b  "}},
      {split("\xc3\xa9\xe2\x80\x80x\xe2\x80\x8by\xc2\xa0", std::nullopt, 1), {"\xc3\xa9", "x\xe2\x80\x8by\xc2\xa0"}},
      {split("a,,b,", ","), {"a", "", "b", ""}},
      {split("", ","), {""}},
      {split("a::b::c", "::", 1), {"a", "b::c"}},
      {split("k=v=w", "=", 0), {"k=v=w"}},
      {split("x\xc3\xa9y\xc3\xa9z", "\xc3\xa9"), {"x", "y", "z"}},
  });
  EXPECT_THROW(split("a", ""), zelk::ValueError);
}

TEST(PyTextTest, SplitlinesBreaksAtEveryPythonLineBoundary) {
  using zelk::py::splitlines;
  zelk::py::testing::expect_lists({
      {splitlines("a\nb\rc\r\nd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l"),
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {splitlines("a\n\nb\n"), {"a", "", "b"}},
      {splitlines(""), {}},
      {splitlines("\n"), {""}},
      {splitlines("x\x1fy"), {"x\x1fy"}},  // U+001F is whitespace but no line break
      {splitlines("a\r\nb\r", true), {"a\r\n", "b\r"}},
  });
}

TEST(PyTextTest, FullUnicodeCaseMappings) {
  zelk::py::testing::expect_texts({
      {lower("HeLLo"), "hello"},
      {lower("\xc4\xb0"), "i\xcc\x87"},  // İ → i + combining dot above, not Turkish ı/i
      {lower("I"), "i"},
      {lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82"},  // ΣΑΣ → σας
      {zelk::py::upper("stra\xc3\x9f"
                       "e"),
       "STRASSE"},
      {zelk::py::upper("\xef\xac\x81"), "FI"},  // ﬁ ligature
      {casefold("Stra\xc3\x9f"
                "e"),
       "strasse"},
      {casefold("\xce\xa3"), "\xcf\x83"},
      {lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9"},
  });
}

TEST(PyTextTest, FoldForMatchingDropsInvisibleCharactersAndCompatibilityForms) {
  using zelk::py::fold_for_matching;
  zelk::py::testing::expect_texts({
      {fold_for_matching("re\xe2\x80\x8bspond"), "respond"},         // zero-width space
      {fold_for_matching("re\xe2\x80\x8dspond"), "respond"},         // zero-width joiner
      {fold_for_matching("re\xc2\xadspond"), "respond"},              // soft hyphen
      {fold_for_matching("re\xef\xbb\xbfspond"), "respond"},         // byte order mark
      {fold_for_matching("\xef\xbd\x92" "ESPOND"), "respond"},          // fullwidth r
      {fold_for_matching("a\xc2\xa0" "b\nStra\xc3\x9f" "e"), "a b\nstrasse"},  // no-break space, line break kept
      {fold_for_matching("\xef\xac\x81"), "fi"},                     // ligature
      {fold_for_matching(""), ""},
  });
}

// Control characters that are not whitespace are as invisible as the ignorable code points and
// go the same way, on the ASCII path and the Unicode one; whitespace controls keep separating.
TEST(PyTextTest, FoldForMatchingDropsControlCharactersButNotWhitespace) {
  using namespace std::string_literals;
  using zelk::py::fold_for_matching;
  zelk::py::testing::expect_texts({
      {fold_for_matching("re\0spond"s), "respond"},                          // NUL
      {fold_for_matching("re\x01\x08\x0e\x1bspond"), "respond"},             // C0 controls
      {fold_for_matching("RE\x7fSPOND"), "respond"},                          // delete
      {fold_for_matching("\xef\xbd\x92" "e\0spond"s), "respond"},             // NUL beside a fullwidth letter
      {fold_for_matching("re\xc2\x80sp\xc2\x84on\xc2\x86" "d\xc2\x9f"), "respond"},  // C1 controls
      {fold_for_matching("caf" "e\0\xcc\x81"s), "caf\xc3\xa9"},              // composes across the gap
      {fold_for_matching("a\tb\nc\rd\x0b" "e\x0c" "f\x1cg\x1fh"), "a\tb\nc\rd\x0b" "e\x0c" "f\x1cg\x1fh"},
      {fold_for_matching("a\xc2\x85" "b\x1d" "c\x1e" "D"), "a\xc2\x85" "b\x1d" "c\x1e" "d"},  // next line kept
  });
}

// ASCII takes a path of its own in lower() and fold_for_matching(): it must agree with the full
// Unicode mapping (casefold() has no such path; a non-ASCII letter after the text sends
// fold_for_matching() down its own) for every ASCII character. Folding also drops the control
// characters that are not whitespace, which case folding keeps.
TEST(PyTextTest, AsciiLowersAndFoldsAsUnicodeDoes) {
  const std::string e_acute = "\xc3\xa9";
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  for (std::size_t c = 0; c < all.size(); ++c) {
    const std::string one = all.substr(c, 1);
    EXPECT_EQ(lower(one), casefold(one)) << c;
    EXPECT_EQ(zelk::py::fold_for_matching(one) + e_acute, zelk::py::fold_for_matching(one + e_acute)) << c;
    const bool invisible_control = (c < 0x20 || c == 0x7f) && !zelk::py::is_space(static_cast<char32_t>(c));
    EXPECT_EQ(zelk::py::fold_for_matching(one), invisible_control ? "" : casefold(one)) << c;
  }
  EXPECT_EQ(zelk::py::fold_for_matching(all) + e_acute, zelk::py::fold_for_matching(all + e_acute));
  EXPECT_EQ(lower("Respond WITH: Yes\n"), "respond with: yes\n");
}

TEST(PyTextTest, InvalidUtf8RaisesUnicodeError) {
  const std::vector<std::string> bad = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80"};
  for (const auto& text : bad) {
    EXPECT_THROW(strip(text), zelk::UnicodeError);
    EXPECT_THROW(split(text), zelk::UnicodeError);
    EXPECT_THROW(split(text, ","), zelk::UnicodeError);
    EXPECT_THROW(lower(text), zelk::UnicodeError);
    EXPECT_THROW(casefold(text), zelk::UnicodeError);
    EXPECT_THROW(zelk::py::fold_for_matching(text), zelk::UnicodeError);
    EXPECT_THROW(zelk::py::splitlines(text), zelk::UnicodeError);
    // Also where the result would not include the bad bytes: in the kept remainder of a split,
    // beside a word, on the side a one-sided strip leaves alone.
    EXPECT_THROW(split("a b " + text, std::nullopt, 1), zelk::UnicodeError);
    EXPECT_THROW(split(" a" + text + " b"), zelk::UnicodeError);
    EXPECT_THROW(zelk::py::lstrip(" a " + text), zelk::UnicodeError);
    EXPECT_THROW(zelk::py::rstrip(text + " a "), zelk::UnicodeError);
  }
}

}  // namespace
