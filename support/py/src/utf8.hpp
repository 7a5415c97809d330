#pragma once
// Internal UTF-8 walking shared by the text functions of this layer.
#include <cstdint>
#include <string>
#include <string_view>

#include <zelk/detail/utf8.hpp>

namespace zelk::py::detail {

using zelk::detail::append_utf8;
using zelk::detail::decode_utf8;

// UnicodeError for the byte at text[pos], in Python's decoder wording.
[[noreturn]] void throw_invalid_utf8(std::string_view text, std::size_t pos);

// Code points of valid UTF-8; UnicodeError otherwise.
std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view cps);

// Number of code points; invalid bytes count one each.
std::size_t code_point_count(std::string_view text);

// The first `count` code points of the text; invalid bytes count one each.
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace zelk::py::detail
