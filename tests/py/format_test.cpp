// str()/repr() forms and "%" formatting, checked against CPython's output.
#include <zelk/py/format.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cases.hpp"
#include <zelk/py/str.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace {

using zelk::py::percent_format;
using zelk::py::repr;
using zelk::py::str;

using zelk::py::testing::expect_errors;
using zelk::py::testing::expect_texts;

// A minimal runtime object; repr renders it from type_name as "<Invoker object>".
struct Invoker : zelk::RuntimeObject {
  std::string type_name() const override { return "Invoker"; }
};

TEST(PyStrTest, StrAndReprOfScalarsAndTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  std::optional<int> none;
  expect_texts({
      {str("plain"), "plain"},
      {repr("plain"), "'plain'"},
      {repr(std::string("it's")), "\"it's\""},
      {repr("both ' and \""), "'both \\' and \"'"},
      {repr("tab\tnew\nret\r back\\"), "'tab\\tnew\\nret\\r back\\\\'"},
      {repr("\x01\x7f"), "'\\x01\\x7f'"},
      {repr("caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd"), "'caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd'"},
      // Non-printable code points: NBSP, zero-width space, line separator, private use.
      {repr("\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xa8|\xf3\xb0\x80\x80"),
       "'\\xa0|\\u200b|\\u2028|\\U000f0000'"},
      {repr("bad\xff"), "'bad\\xff'"},
      {str(true), "True"},
      {repr(false), "False"},
      {str(42), "42"},
      {str(-7L), "-7"},
      {str(18446744073709551615ULL), "18446744073709551615"},
      {str(1.0), "1.0"},
      {str(0.1), "0.1"},
      {str(-inf), "-inf"},
      {str(std::nullopt), "None"},
      {str(none), "None"},
      {repr(std::optional<std::string>("x")), "'x'"},
      {repr(std::vector<std::string>{"a", "b'"}), "['a', \"b'\"]"},
  });
}

// Floats print the shortest round-trip form, with 1e16 switching to exponent form and -0.0 keeping
// its sign. str of a container equals its repr, while str of a bare string is the raw text.
TEST(PyStrTest, DynamicValuesShowAsPythonLiterals) {
  zelk::Json j = zelk::parse_json(
      R"({"a": 1, "b": [true, null, "x"], "c": {"d": 2.5, "e": 1e16},
          "f": -0.0, "g": {}, "h": []})");
  zelk::Value v(zelk::ValueMap{{"llm", std::make_shared<Invoker>()},
                               {"n", zelk::ValueList{1, 2.0, "it's", nullptr, false}}});
  expect_texts({
      {repr(j),
       "{'a': 1, 'b': [True, None, 'x'], 'c': {'d': 2.5, 'e': 1e+16}, 'f': -0.0, 'g': {}, 'h': "
       "[]}"},
      {str(j), repr(j)},
      {str(zelk::Json("raw 'text'")), "raw 'text'"},
      {repr(zelk::Json("raw 'text'")), "\"raw 'text'\""},
      {str(zelk::Json(18446744073709551615ULL)), "18446744073709551615"},
      {repr(v), "{'llm': <Invoker object>, 'n': [1, 2.0, \"it's\", None, False]}"},
      {str(zelk::Value("raw")), "raw"},
      {repr(zelk::Value("raw")), "'raw'"},
  });
}

// repr of an error is its kind wrapped around the repr of its message. The kind is still found
// through a std::exception reference. A plain std::runtime_error uses its own class name as the
// kind.
TEST(PyStrTest, ErrorsShowMessageOrKindedRepr) {
  zelk::ValueError value_error("bad 'x'");
  zelk::KeyError key_error("k");
  std::runtime_error plain("boom");
  expect_texts({
      {str(value_error), "bad 'x'"},
      {repr(value_error), "ValueError(\"bad 'x'\")"},
      {repr(key_error), "KeyError('k')"},
      {repr(static_cast<const std::exception&>(key_error)), "KeyError('k')"},
      {str(plain), "boom"},
      {repr(plain), "runtime_error('boom')"},
  });
}

TEST(PyFormatTest, ConversionsFlagsWidthAndPrecision) {
  zelk::Json j = {{"k", "v"}};
  std::optional<std::string> none;
  expect_texts({
      {percent_format("no args"), "no args"},
      {percent_format("100%%"), "100%"},
      {percent_format("%s|%r", "a'b", "a'b"), "a'b|\"a'b\""},
      {percent_format("%s %s %s %s", true, none, 2.0, j), "True None 2.0 {'k': 'v'}"},
      {percent_format("%r", zelk::Json("x")), "'x'"},
      {percent_format("%s", zelk::ValueError("m")), "m"},
      {percent_format("%r", zelk::ValueError("m")), "ValueError('m')"},
      {percent_format("[%5s][%-5s][%.2s][%05s]", "ab", "ab", "abc", "ab"),
       "[   ab][ab   ][ab][   ab]"},
      // Width and precision count characters, not bytes.
      {percent_format("[%4s][%.1s]", "\xc3\xa9", "\xc3\xa9\xc3\xa9"), "[   \xc3\xa9][\xc3\xa9]"},
      {percent_format("%d %i %u", 42, -3, 7u), "42 -3 7"},
      {percent_format("%d %d %d", true, 3.99, -3.99), "1 3 -3"},
      {percent_format("%d", zelk::Json(5)), "5"},
      {percent_format("%d", zelk::Value(2.5)), "2"},
      {percent_format("[%5d][%-5d][%05d][%+d][% d][%.3d]", 42, 42, -42, 42, 42, 7),
       "[   42][42   ][-0042][+42][ 42][007]"},
      {percent_format("%x %X %#x %o %#o %#06x", 255, 255, 255, 8, 8, 255),
       "ff FF 0xff 10 0o10 0x00ff"},
      {percent_format("%x", -255), "-ff"},
      {percent_format("%d", 18446744073709551615ULL), "18446744073709551615"},
      {percent_format("%d", 1e20), "100000000000000000000"},
      {percent_format("%f %.2f %.0f %8.3f %-8.1f|", 1.5, 2.345, 2.5, 3.14159, 1.0),
       "1.500000 2.35 2    3.142 1.0     |"},
      {percent_format("%.2f%%", 12), "12.00%"},
      {percent_format("%e %g %G", 12345.678, 0.0001, 1e-10), "1.234568e+04 0.0001 1E-10"},
      {percent_format("%f %5.1f %F", std::numeric_limits<double>::infinity(), std::nan(""),
                      -std::numeric_limits<double>::infinity()),
       "inf   nan -INF"},
      {percent_format("[%*d][%-*s][%.*f]", 4, 7, 3, "a", 1, 2.25), "[   7][a  ][2.2]"},
      {percent_format("%ld %5.2lf", 3, 1.0), "3  1.00"},
  });
}

// Type messages use Python type names (str, list, dict, float, NoneType). %x rejects floats that
// %d accepts.
TEST(PyFormatTest, BadFormatsAndArgumentsRaisePythonErrors) {
  expect_errors<zelk::TypeError>({
      {[] { percent_format("%s %s", 1); }, "not enough arguments for format string"},
      {[] { percent_format("%s", 1, 2); }, "not all arguments converted during string formatting"},
      {[] { percent_format("plain", 1); }, "not all arguments converted during string formatting"},
      {[] { percent_format("%d", "x"); }, "%d format: a real number is required, not str"},
      {[] { percent_format("%d", zelk::Json::array()); },
       "%d format: a real number is required, not list"},
      {[] { percent_format("%i", std::vector<int>{1}); },
       "%i format: a real number is required, not list"},
      {[] { percent_format("%d", zelk::Value(zelk::ValueMap{})); },
       "%d format: a real number is required, not dict"},
      {[] { percent_format("%x", 1.5); }, "%x format: an integer is required, not float"},
      {[] { percent_format("%f", std::nullopt); }, "must be real number, not NoneType"},
      {[] { percent_format("%(name)s", 1); }, "format requires a mapping"},
  });
  // The index in the unsupported-character message is the position of the bad character: 3 in "a
  // %y".
  expect_errors<zelk::ValueError>({
      {[] { percent_format("%d", std::nan("")); }, "cannot convert float NaN to integer"},
      {[] { percent_format("50%"); }, "incomplete format"},
      {[] { percent_format("%5"); }, "incomplete format"},
      {[] { percent_format("a %y", 1); }, "unsupported format character 'y' (0x79) at index 3"},
  });
}

// %c takes an integer code point or a one-character string, and ignores both precision and the
// zero flag. %a is repr with non-ASCII escaped, and %.3a cuts that repr to three characters.
// Non-finite values are zero-padded and drop the sign of NaN, but the + and space flags still add
// one.
TEST(PyFormatTest, CharacterAsciiAndNonFiniteFormsMatchPython) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  expect_texts({
      {percent_format("%c%c|%5c|%-3c|%05c|%.0c", 65, "x", 66, "\xc3\xa9", 67, 68), "Ax|    B|\xc3\xa9  |    C|D"},
      {percent_format("%c%c", true, 0x1F600), "\x01\xf0\x9f\x98\x80"},
      {percent_format("%c", zelk::Json("z")), "z"},
      {percent_format("%a", "\xc3\xa9\n"), "'\\xe9\\n'"},
      {percent_format("%a|%.3a|%+5a", "h\xc3\xa9llo", "h\xc3\xa9llo", "x"), "'h\\xe9llo'|'h\\|  'x'"},
      {percent_format("%a", zelk::Json::parse(R"([1, "\u00fc\u4f60\ud83d\ude00"])")), "[1, '\\xfc\\u4f60\\U0001f600']"},
      {percent_format("%07G|%+07f|%-07f|%07f|% 07F", nan, -nan, inf, -inf, inf), "0000NAN|+000nan|inf    |-000inf| 000INF"},
      {percent_format("%e|%#g", -nan, inf), "nan|inf"},
  });
}

// A width or precision that does not fit a 32-bit int is refused, including INT_MIN from "*". With
// "%*%" the star consumes 5, and the conversion then fails at '%'.
TEST(PyFormatTest, WidthsAndPrecisionsThatDoNotFitAreValueErrors) {
  expect_errors<zelk::ValueError>({
      {[] { percent_format("%99999999999d", 1); }, "width too big"},
      {[] { percent_format("%2147483648s", "x"); }, "width too big"},
      {[] { percent_format("%.99999999999f", 1.0); }, "precision too big"},
      {[] { percent_format("%*d", INT_MIN, 1); }, "width too big"},
      {[] { percent_format("%*d", std::int64_t{1} << 40, 1); }, "width too big"},
      {[] { percent_format("%*d", 18446744073709551615ULL, 1); }, "width too big"},
      {[] { percent_format("%.*f", std::int64_t{1} << 31, 1.0); }, "precision too big"},
      {[] { percent_format("%*%", 5, 6); }, "unsupported format character '%' (0x25) at index 2"},
      {[] { percent_format("%-5%", 5); }, "unsupported format character '%' (0x25) at index 3"},
      {[] { percent_format("%c", 0x110000); }, "%c arg not in range(0x110000)"},
      {[] { percent_format("%c", -1); }, "%c arg not in range(0x110000)"},
  });
  // "%*%" with one argument and "%z" with none fail on a missing argument rather than a bad
  // character. So the argument is fetched before the conversion character is checked.
  expect_errors<zelk::TypeError>({
      {[] { percent_format("%*%", 5); }, "not enough arguments for format string"},
      {[] { percent_format("%z"); }, "not enough arguments for format string"},
      {[] { percent_format("%c", "xy"); }, "%c requires int or char"},
      {[] { percent_format("%c", ""); }, "%c requires int or char"},
      {[] { percent_format("%c", 1.5); }, "%c requires int or char"},
      {[] { percent_format("%*d", 1.5, 1); }, "* wants int"},
  });
  // A surrogate code point is in range but not encodable, so it raises UnicodeError instead of the
  // range ValueError.
  EXPECT_THROW(percent_format("%c", 0xD800), zelk::UnicodeError);
  // A negative "*" precision counts as none; the largest widths that fit still work.
  EXPECT_EQ(percent_format("%.*f|%*d", -5, 1.0, -3, 7), "1|7  ");
  // INT_MIN is accepted as a precision even though, as a width, it raises "width too big". A
  // negative "*" width left-justifies, so -3 gives "7  ".
  EXPECT_EQ(percent_format("%.*f", INT_MIN, 2.0), "2");
}

}  // namespace
