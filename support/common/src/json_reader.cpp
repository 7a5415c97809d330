#include <zelk/detail/json_reader.hpp>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelk/detail/utf8.hpp>
#include <zelk/errors.hpp>

namespace zelk::detail {

namespace {

// Past this many members an object gets a key index: finding a duplicate by scanning would make
// an answer of many keys quadratic.
constexpr std::size_t kIndexedObjectSize = 32;

// A JSON number literal as a double, whatever the host's locale. Out of range it is ±infinity
// or a (signed) zero, as strtod answers.
double read_double(const char* first, const char* last) {
  double value = 0;
  if (std::from_chars(first, last, value).ec == std::errc()) return value;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(std::string(first, last).c_str(), nullptr, c_locale);
}

class Reader {
 public:
  Reader(std::string_view text, JsonDialect dialect, std::size_t max_depth,
         std::optional<AnswerRows> rows = std::nullopt, const JsonListLimit* limit = nullptr)
      : text_(text), python_(dialect == JsonDialect::PYTHON), max_depth_(max_depth), rows_(rows), limit_(limit) {}

  // Rows of the row list that were maps without a member, left out.
  std::size_t empty_rows() const { return empty_rows_; }

  Json document() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      if (python_) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)");
      pos_ = 3;
    }
    Json root;
    Json* slot = &root;  // where the next value goes; none once the root value is complete
    while (slot != nullptr) {
      skip_blank();
      if (value_into(*slot)) {
        slot = next_slot();
      } else {
        slot = first_slot();
        if (slot == nullptr) slot = next_slot();  // it closed at once
      }
    }
    skip_blank();
    if (pos_ != text_.size()) fail("Extra data");
    return root;
  }

 private:
  struct Open {
    Json* container;
    bool object;
    bool rows;  // the answer's row list: its empty maps are counted, not stored
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // key → member position
    bool on_limit_path = false;  // reached from the root by the first names of the limit's path
    bool limited = false;        // the limited list itself
    std::size_t items = 0;       // entries of the limited list so far
  };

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
    throw JsonDecodeError(what + ": line " + std::to_string(line) + " column " +
                          std::to_string(at - line_start + 1) + " (char " + std::to_string(at) + ")");
  }

  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skip_blank() {
    while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
  }

  bool take_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads the value at pos_ into `slot`: true when it is complete, false when it opened an
  // array or object that is now on top of the stack.
  bool value_into(Json& slot) {
    if (pos_ >= text_.size()) fail("Expecting value");
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      if (open_.size() >= max_depth_) throw JsonNestingError(json_nesting_message(max_depth_));
      ++pos_;
      slot = c == '{' ? Json::object() : Json::array();
      // The container about to open sits open_.size() containers deep.
      const bool on_path = limit_ != nullptr && (open_.empty() || limit_member_) && open_.size() <= limit_->path.size();
      open_.push_back({&slot, c == '{', c == '[' && opens_row_list(), nullptr});
      open_.back().on_limit_path = on_path && c == '{';
      open_.back().limited = on_path && c == '[' && open_.size() - 1 == limit_->path.size();
      results_member_ = false;
      limit_member_ = false;
      return false;
    }
    results_member_ = false;
    limit_member_ = false;
    if (c == '"') {
      slot = string();
      return true;
    }
    if (take_word("null")) {
      slot = nullptr;
    } else if (take_word("true")) {
      slot = true;
    } else if (take_word("false")) {
      slot = false;
    } else if (python_ && take_word("NaN")) {
      slot = std::numeric_limits<double>::quiet_NaN();
    } else if (python_ && take_word("Infinity")) {
      slot = std::numeric_limits<double>::infinity();
    } else if (python_ && take_word("-Infinity")) {
      slot = -std::numeric_limits<double>::infinity();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      slot = number();
    } else {
      fail("Expecting value");
    }
    return true;
  }

  // The slot of the first member of the container just opened; none when it closed at once.
  Json* first_slot() {
    skip_blank();
    Open& top = open_.back();
    if (at(top.object ? '}' : ']')) {
      ++pos_;
      open_.pop_back();
      return nullptr;
    }
    // None: the list's rows up to its end were empty (the caller closes it).
    return top.object ? member_slot(top) : element_slot(top);
  }

  // After a complete value: closes what ends here and answers the slot of the next member,
  // none when the document's value is complete.
  Json* next_slot() {
    while (!open_.empty()) {
      skip_blank();
      Open& top = open_.back();
      if (at(',')) {
        ++pos_;
        skip_blank();
        if (top.object) return member_slot(top);
        if (Json* slot = element_slot(top)) return slot;
        continue;  // the list's rows up to its end were empty
      }
      if (!at(top.object ? '}' : ']')) fail("Expecting ',' delimiter");
      ++pos_;
      open_.pop_back();
    }
    return nullptr;
  }

  // True for the list about to open at pos_ when it is the answer's row list.
  bool opens_row_list() const {
    if (!rows_) return false;
    if (open_.empty()) return *rows_ == AnswerRows::RESULTS_OR_LIST;
    return results_member_;
  }

  // The slot of the list element at pos_. In the row list, empty maps are counted and skipped
  // first; none when only they were left before the list's end (pos_ at its "]").
  Json* element_slot(Open& top) {
    while (top.rows && empty_map_at_pos()) {
      ++empty_rows_;
      skip_blank();
      if (at(']')) return nullptr;
      if (!at(',')) fail("Expecting ',' delimiter");
      ++pos_;
      skip_blank();
    }
    if (top.limited && ++top.items > limit_->max_items) {
      std::string where;
      for (const std::string& name : limit_->path) where += (where.empty() ? "" : ".") + name;
      throw JsonListLimitError("the list at " + (where.empty() ? std::string("the root") : where) + " holds more than " +
                               std::to_string(limit_->max_items) + " entries");
    }
    return &top.container->emplace_back();
  }

  // Takes "{ }" at pos_ when it is there and within the depth limit (deeper, the ordinary road
  // refuses it).
  bool empty_map_at_pos() {
    if (!at('{') || open_.size() >= max_depth_) return false;
    std::size_t after = pos_ + 1;
    while (after < text_.size() && blank(text_[after])) ++after;
    if (after >= text_.size() || text_[after] != '}') return false;
    pos_ = after + 1;
    return true;
  }

  // Reads `"key":` and answers the member's slot: a new member, or the earlier one of that key
  // (the later value replaces it in its place).
  Json* member_slot(Open& top) {
    if (!at('"')) fail("Expecting property name enclosed in double quotes");
    std::string key = string();
    skip_blank();
    if (!at(':')) fail("Expecting ':' delimiter");
    ++pos_;
    skip_blank();
    const std::size_t depth = open_.size() - 1;  // of the map whose member this is
    limit_member_ = top.on_limit_path && depth < limit_->path.size() && key == limit_->path[depth];
    if (rows_ && open_.size() == 1 && key == "results") {
      // A later "results" replaces the earlier one's value: only its rows count.
      results_member_ = true;
      empty_rows_ = 0;
    }
    auto& members = top.container->get_ref<Json::object_t&>();
    if (top.index) {
      auto [entry, added] = top.index->try_emplace(key, members.size());
      if (!added) return &(members.begin() + static_cast<std::ptrdiff_t>(entry->second))->second;
    } else {
      for (auto& member : members) {
        if (member.first == key) return &member.second;
      }
      if (members.size() + 1 >= kIndexedObjectSize) {
        top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        std::size_t position = 0;
        for (const auto& member : members) top.index->emplace(member.first, position++);
        top.index->emplace(key, members.size());
      }
    }
    // The object's own vector: every key is already known to be new. It grows by moving the
    // values it holds: the vector's own growth would copy each of them whole, nested maps and
    // lists included (a member's key is const, so a member has no move that cannot throw).
    if (members.size() == members.capacity()) {
      Json::object_t grown;
      grown.Container::reserve(std::max<std::size_t>(4, 2 * members.size()));
      for (auto& member : members) grown.Container::emplace_back(member.first, std::move(member.second));
      members.Container::swap(grown);
    }
    members.Container::emplace_back(std::move(key), nullptr);
    return &members.back().second;
  }

  unsigned hex4(std::size_t from) const {
    if (from + 4 > text_.size()) fail_at("Invalid \\uXXXX escape", from - 1);
    unsigned v = 0;
    for (std::size_t i = from; i < from + 4; ++i) {
      char h = text_[i];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
      else fail_at("Invalid \\uXXXX escape", from - 1);
    }
    return v;
  }

  // A byte that ends a plain run inside a string.
  bool special(unsigned char c) const { return c == '"' || c == '\\' || c < 0x20 || (c >= 0x80 && !python_); }

  std::string string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      std::size_t run = pos_;
      while (run < text_.size() && !special(static_cast<unsigned char>(text_[run]))) ++run;
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) fail_at("Unterminated string starting at", start);
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character at");
      if (c >= 0x80) {  // strict text only: one well-formed UTF-8 sequence
        char32_t cp;
        const std::size_t length = decode_utf8(text_, pos_, cp);
        if (length == 0) fail("Invalid UTF-8 byte at");
        out.append(text_.data() + pos_, length);
        pos_ += length;
        continue;
      }
      escape(out, start);
    }
  }

  void escape(std::string& out, std::size_t start) {
    if (pos_ + 1 >= text_.size()) fail_at("Unterminated string starting at", start);
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail_at("Invalid \\escape", pos_ - 2);
    }
    const std::size_t escape_start = pos_ - 2;
    char32_t cp = hex4(pos_);
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      const char32_t low = hex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (!python_) fail_at("Unpaired surrogate in \\uXXXX escape", escape_start);
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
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
    if (at('.') && pos_ + 1 < text_.size() && text_[pos_ + 1] >= '0' && text_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_float = true;
    }
    if (at('e') || at('E')) {
      const std::size_t mark = pos_;
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (digits() == 0) {
        pos_ = mark;  // "1e" reads as 1 followed by more text, as Python does
      } else {
        is_float = true;
      }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          if (python_ && v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(v));
          }
          return Json(v);
        }
      }
      // Too big for 64 bits: read as a float.
    }
    const double value = read_double(first, last);
    // Strict JSON has no infinity to give for 1e400.
    if (!python_ && std::isinf(value)) fail_at("Number out of range", start);
    return Json(value);
  }

  std::string_view text_;
  bool python_;
  std::size_t max_depth_;
  std::optional<AnswerRows> rows_;
  const JsonListLimit* limit_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  bool results_member_ = false;  // the value at pos_ is the answer's "results" member
  bool limit_member_ = false;    // the value at pos_ is the member the limit's path names next
  std::size_t empty_rows_ = 0;
};

}  // namespace

Json read_json(std::string_view text, JsonDialect dialect, std::size_t max_depth) {
  return Reader(text, dialect, max_depth).document();
}

Json read_json_limited(std::string_view text, const JsonListLimit& limit, std::size_t max_depth) {
  return Reader(text, JsonDialect::STRICT, max_depth, std::nullopt, &limit).document();
}

JsonAnswer read_json_answer(std::string_view text, AnswerRows rows, std::size_t max_depth) {
  Reader reader(text, JsonDialect::STRICT, max_depth, rows);
  Json value = reader.document();
  return {std::move(value), reader.empty_rows()};
}

}  // namespace zelk::detail
