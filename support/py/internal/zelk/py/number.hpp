#pragma once
// Python's int() and float() readings of text, and float repr.
#include <cstdint>
#include <string_view>

#include <zelk/py/str.hpp>  // float_repr

namespace zelk::py {

// int(text) in base 10: surrounding whitespace (Python's set, Unicode included), an optional
// sign, decimal digits (any Unicode decimal digit), leading zeros, single underscores between
// digits. ValueError "invalid literal for int() with base 10: '<text>'" otherwise. A value
// outside int64 raises ValueError "int too large to convert to int64: '<text>'".
std::int64_t parse_int(std::string_view text);

// float(text): as int() for whitespace, sign, digits and underscores, plus a fraction, an
// exponent, "inf"/"infinity"/"nan" in any letter case. Too large a value is ±inf, as Python.
// ValueError "could not convert string to float: '<text>'" otherwise.
double parse_float(std::string_view text);

}  // namespace zelk::py
