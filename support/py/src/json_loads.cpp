// json.loads with a nesting limit: untrusted text must never drive the reader's recursion.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/py/json.hpp>
#include "utf8.hpp"

namespace zelk::py {

namespace {

class Reader {
 public:
  Reader(std::string_view text, const LoadsOptions& options) : text_(text), options_(options) {}

  Json document() {
    skip_blank();
    Json result = value(0);
    skip_blank();
    if (pos_ != text_.size()) fail("Extra data");
    return result;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }

  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    throw zelk::JsonDecodeError(what + ": line " + std::to_string(line) + " column " +
                                std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
  }

  void skip_blank() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json value(int depth) {
    if (pos_ >= text_.size()) fail("Expecting value");
    char c = text_[pos_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return Json(string());
      default: break;
    }
    if (take_word("null")) return Json(nullptr);
    if (take_word("true")) return Json(true);
    if (take_word("false")) return Json(false);
    if (take_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (take_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
    if (take_word("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    fail("Expecting value");
  }

  void enter(int depth) const {
    if (depth >= options_.max_depth) {
      throw RecursionError("maximum JSON nesting depth of " + std::to_string(options_.max_depth) +
                                 " exceeded");
    }
  }

  Json object(int depth) {
    enter(depth);
    ++pos_;  // '{'
    Json result = Json::object();
    skip_blank();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return result;
    }
    while (true) {
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        fail("Expecting property name enclosed in double quotes");
      }
      std::string key = string();
      skip_blank();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_blank();
      result[key] = value(depth + 1);
      skip_blank();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        skip_blank();
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return result;
      }
      fail("Expecting ',' delimiter");
    }
  }

  Json array(int depth) {
    enter(depth);
    ++pos_;  // '['
    Json result = Json::array();
    skip_blank();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return result;
    }
    while (true) {
      skip_blank();
      result.push_back(value(depth + 1));
      skip_blank();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return result;
      }
      fail("Expecting ',' delimiter");
    }
  }

  unsigned hex4(std::size_t at) const {
    if (at + 4 > text_.size()) fail_at("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char h = text_[i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else fail_at("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  std::string string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) fail_at("Unterminated string starting at", start);
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) fail_at("Unterminated string starting at", start);
      char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4(pos_);
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            char32_t low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          detail::append_utf8(out, cp);
          break;
        }
        default:
          fail_at("Invalid \\escape", pos_ - 2);
      }
    }
  }

  Json number() {
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) fail_at("Expecting value", start);
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.' && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' &&
        text_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t mark = pos_;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        pos_ = mark;  // "1e" reads as 1 followed by extra data, as Python does
      } else {
        is_float = true;
      }
    }
    std::string literal(text_.substr(start, pos_ - start));
    if (!is_float) {
      errno = 0;
      char* end = nullptr;
      if (literal.front() == '-') {
        long long v = std::strtoll(literal.c_str(), &end, 10);
        if (errno == 0) return Json(static_cast<std::int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(literal.c_str(), &end, 10);
        if (errno == 0) {
          if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(v));
          }
          return Json(static_cast<std::uint64_t>(v));
        }
      }
    }
    return Json(std::strtod(literal.c_str(), nullptr));
  }

  std::string_view text_;
  const LoadsOptions& options_;
  std::size_t pos_ = 0;
};

}  // namespace

Json loads(std::string_view text, const LoadsOptions& options) {
  return Reader(text, options).document();
}

}  // namespace zelk::py
