// Python float repr and int()/float() readings of text.
#include <zelk/py/number.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cases.hpp"
#include <zelk/errors.hpp>

namespace {

using zelk::py::float_repr;
using zelk::py::parse_float;
using zelk::py::parse_int;

// The expected strings follow Python repr. They use the shortest digits that read back to the same
// double. Decimal exponents from -4 to 15 use fixed notation with a trailing .0, and exponents
// outside that range use scientific form with a sign and at least two exponent digits.
TEST(PyFloatReprTest, ShortestRoundTripInPythonLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  // want also serves as the failure label, because a double may not print in a way that tells
  // cases apart.
  struct Case {
    double value;
    const char* want;
  };
  // 0.1 + 0.2 needs all 17 digits, because any shorter form reads back as a different double.
  // 5e-324 is the smallest subnormal, and 1.7976931348623157e308 is the largest finite double.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  // The comparison is on returned text, so 0.0 and -0.0 are told apart here even though the
  // doubles compare equal.
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.value), c.want) << c.want;
}

// Accepted forms include whitespace in Python's sense (non-ASCII spaces too), one optional sign,
// leading zeros, single underscores between digits, and decimal digits from other scripts.
TEST(PyParseIntTest, AcceptsWhatPythonIntAccepts) {
  struct Case {
    const char* text;
    // want is int64_t, so the accepted range ends at INT64_MAX and INT64_MIN, and both must parse
    // exactly.
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"  -7\n", -7},
      {"+0007", 7},
      {"000", 0},
      {"-0", 0},
      {"1_000_000", 1000000},
      {"\t\v\f\r 5", 5},
      {"\x1c"
       "5\x1f",
       5},                               // U+001C–U+001F are whitespace to Python
      {"\xc2\xa0 12 \xe3\x80\x80", 12},  // NBSP, ideographic space
      {"\xd9\xa3\xd9\xa0", 30},          // Arabic-Indic digits
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  // The input text labels any failing case.
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << c.text;
}

TEST(PyParseIntTest, RejectsOtherTextWithPythonMessage) {
  // Rejected inputs: empty or all-space text, a lone sign, and underscores that are doubled, at
  // either edge or right after the sign. Also rejected are other bases, fractions, exponents,
  // inner spaces, a zero-width space (which is not whitespace), and invalid UTF-8.
  const std::vector<std::string> bad = {"",
                                        "   ",
                                        "+",
                                        "1__0",
                                        "_1",
                                        "1_",
                                        "+_1",
                                        "1.5",
                                        "0x10",
                                        "- 1",
                                        "1 2",
                                        "1e3",
                                        "\xe2\x80\x8b"
                                        "1",
                                        "\xff"};
  for (const auto& text : bad) {
    // Only the error type is checked here; the messages are checked below.
    EXPECT_THROW(parse_int(text), zelk::ValueError) << text;
  }
  // The 200 characters of the cut quotation include the opening quote, which leaves 199 sevens.
  // 9223372036854775808 is INT64_MAX plus one, and it gets its own overflow message instead of the
  // invalid-literal one.
  zelk::py::testing::expect_errors<zelk::ValueError>({
      {[] { parse_int(" abc "); }, "invalid literal for int() with base 10: ' abc '"},
      // The quoted text is cut to 200 characters, as Python does.
      {[] { parse_int(std::string(300, '7') + "x"); },
       "invalid literal for int() with base 10: '" + std::string(199, '7')},
      {[] { parse_int("9223372036854775808"); },
       "int too large to convert to int64: '9223372036854775808'"},
  });
}

// float() accepts digits on either side of the point or on just one side, exponents in either
// letter case, and underscores between digits even inside the exponent. It also accepts inf,
// infinity and nan in any letter case, each with an optional sign.
TEST(PyParseFloatTest, AcceptsWhatPythonFloatAccepts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  // 1_0e1_0 reads as 10 times 10 to the 10th. 1e999 overflows to infinity and -1e-999 underflows
  // to negative zero; neither raises.
  const std::vector<Case> cases = {
      {"1.5", 1.5},
      {" -2 ", -2.0},
      {"1e5", 1e5},
      {"1E-3", 1e-3},
      {".5", 0.5},
      {"5.", 5.0},
      {"+1_000.5", 1000.5},
      {"1_0e1_0", 10e10},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+iNF", inf},
      {"1e999", inf},
      {"-1e-999", -0.0},
      {"\xe2\x80\x83"
       "3.25\xc2\x85",
       3.25},
      {"0.1", 0.1},
  };
  // EXPECT_EQ cannot tell -0.0 from 0.0 and never matches NaN, so the sign bit and the NaN results
  // are checked separately.
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.want) << c.text;
  EXPECT_TRUE(std::signbit(parse_float("-1e-999")));
  EXPECT_TRUE(std::isnan(parse_float(" nAn ")));
  EXPECT_TRUE(std::isnan(parse_float("-nan")));
}

TEST(PyParseFloatTest, RejectsOtherTextWithPythonMessage) {
  // Rejected inputs: a bare point, an exponent mark with no digits, hex-float form, underscores
  // beside the point, doubled underscores, partial or extended inf and nan words, doubled signs,
  // trailing words, a comma as the point, and invalid UTF-8.
  const std::vector<std::string> bad = {"",      " ",     ".",    "e5",   "1e",   "1e+",
                                        "0x1p3", "1_.5",  "1._5", "_1",   "1__0", "infinit",
                                        "--1",   "1.5 x", "1,5",  "nan1", "\xff"};
  for (const auto& text : bad) {
    EXPECT_THROW(parse_float(text), zelk::ValueError) << text;
  }
  // Python chooses double quotes for text that contains a single quote, and the surrounding spaces
  // are kept inside the quotation.
  zelk::py::testing::expect_errors<zelk::ValueError>({
      {[] { parse_float(" it's "); }, "could not convert string to float: \" it's \""},
  });
}

}  // namespace
