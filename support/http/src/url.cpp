#include <zelk/http/url.hpp>

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/http/redact.hpp>

namespace zelk::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps unreserved bytes; a blank becomes "+" when `plus_for_blank`, every other byte %XX.
std::string encode_unreserved(std::string_view text, bool plus_for_blank) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus_for_blank) {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode_path_segment(std::string_view text) {
  // "." and ".." are unreserved, and escaping them changes nothing: servers and proxies
  // normalise "%2E" to "." and then remove the segment, so "memories/.." would name the
  // parent resource.
  if (text == "." || text == "..") {
    throw zelk::ValueError("'" + std::string(text) + "' cannot be sent as a path segment: it would change the request target");
  }
  return encode_unreserved(text, false);
}

std::string redact_url_credentials(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "[secure]" + std::string(url.substr(start + at));
}

std::string encode_query_component(std::string_view text) { return encode_unreserved(text, true); }

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += encode_query_component(key);
    out.push_back('=');
    out += encode_query_component(value);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string decode_query_component(std::string_view text) {
  std::string plus_decoded(text);
  std::replace(plus_decoded.begin(), plus_decoded.end(), '+', ' ');
  return percent_decode(plus_decoded);
}

QueryParams decode_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(decode_query_component(pair), std::string{});
    } else {
      params.emplace_back(decode_query_component(pair.substr(0, eq)), decode_query_component(pair.substr(eq + 1)));
    }
  }
  return params;
}

}  // namespace zelk::http
