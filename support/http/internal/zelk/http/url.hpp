#pragma once
// Percent-encoding helpers for request targets.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::http {

// Query parameters in the order they are sent.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Encodes every byte outside the unreserved set (ALPHA DIGIT "-" "." "_" "~"), so the result is
// always exactly one path segment: "/", "?", "#" and "%" can never change the request target.
// The dot segments "." and ".." (which no escape can keep) throw zelk::ValueError.
std::string percent_encode_path_segment(std::string_view text);

// Form encoding of one query key or value: unreserved bytes stay, a blank becomes "+", every
// other byte becomes %XX.
std::string encode_query_component(std::string_view text);

// "k1=v1&k2=v2" in the given order.
std::string encode_query(const QueryParams& params);

// Decodes %XX escapes; malformed escapes are kept as written.
std::string percent_decode(std::string_view text);

// Inverse of the form encoding: percent_decode after "+" became a blank.
std::string decode_query_component(std::string_view text);

// Splits a raw query string ("a=1&b=x+y") into decoded pairs, in order.
QueryParams decode_query(std::string_view query);

}  // namespace zelk::http
