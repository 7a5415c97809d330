/*
 * Serializes a Json value to text in the manner of Python's json.dumps. dumps builds one Writer
 * per call; value dispatches on the JSON type and recurses through array and object with a depth
 * count. Everything is appended to one output buffer, which take moves out at the end. Options
 * govern separators, indentation, key sorting, ASCII escaping, non-finite floats and the depth
 * limit; the Writer keeps only a reference to them, so they must outlive it.
 */
#include <zelk/py/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <zelk/json.hpp>
#include <zelk/py/str.hpp>
#include "utf8.hpp"
#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk::py {

namespace {

class Writer {
 public:
  // Explicit separators win. Otherwise indentation switches the item separator to "," so that
  // lines end without a trailing blank; with neither, the Separators defaults stay.
  explicit Writer(const DumpsOptions& options) : options_(options) {
    if (options.separators) {
      separators_ = *options.separators;
    } else if (options.indent) {
      separators_ = {",", ": "};
    }
  }

  void value(const Json& json, int depth) {
    switch (json.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += json.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(json.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(json.get<std::uint64_t>());
        break;
      // Finite floats use float_repr; the rest go through number's allow_nan check.
      case Json::value_t::number_float:
        number(json.get<double>());
        break;
      case Json::value_t::string:
        string(json.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(json, depth);
        break;
      case Json::value_t::object:
        object(json, depth);
        break;
      case Json::value_t::binary:
        throw zelk::TypeError("Object of type bytes is not JSON serializable");
    }
  }

  // Moves the buffer out and leaves the Writer empty, so it is called once, after value.
  std::string take() { return std::move(out_); }

 private:
  void number(double d) {
    if (std::isfinite(d)) {
      out_ += float_repr(d);
      return;
    }
    if (!options_.allow_nan)
      throw zelk::ValueError("Out of range float values are not JSON compliant");
    // These names are written only when allow_nan is set; they are not part of strict JSON.
    out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  void string(const std::string& text) {
    out_ += '"';
    char buf[16];
    for (std::size_t pos = 0; pos < text.size();) {
      char32_t cp;
      std::size_t len = detail::decode_utf8(text, pos, cp);
      // Invalid UTF-8 in a string throws rather than being copied through.
      if (len == 0) detail::throw_invalid_utf8(text, pos);
      switch (cp) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (cp < 0x20 || (options_.ensure_ascii && cp > 0x7E)) {
            if (cp >= 0x10000) {
              char32_t v = cp - 0x10000;
              std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x",
                            static_cast<unsigned>(0xD800 | (v >> 10)),
                            static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
            } else {
              std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            }
            out_ += buf;
          } else {
            // Other code points are copied as their original bytes.
            out_.append(text, pos, len);
          }
      }
      pos += len;
    }
    out_ += '"';
  }

  void newline(int depth) {
    out_ += '\n';
    // A negative indent counts as 0, which still breaks lines but indents nothing; depth 2 with
    // indent 4 gives 8 spaces.
    out_.append(static_cast<std::size_t>(std::max(0, *options_.indent) * depth), ' ');
  }

  void check_depth(int depth) const {
    // depth is 0 for the top-level container, so max_depth N permits N nested containers and the
    // next one inside throws.
    if (options_.max_depth && depth >= *options_.max_depth) {
      throw RecursionError(json_nesting_message(static_cast<std::size_t>(std::max(0, *options_.max_depth))));
    }
  }

  void array(const Json& json, int depth) {
    check_depth(depth);
    // Empty containers are written as [] or {} with no line break, even when indenting.
    if (json.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : json) {
      if (!first) out_ += separators_.item;
      first = false;
      if (options_.indent) newline(depth + 1);
      value(item, depth + 1);
    }
    if (options_.indent) newline(depth);
    out_ += ']';
  }

  void object(const Json& json, int depth) {
    check_depth(depth);
    if (json.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers into json stay valid because json is not changed while writing; sorting pointers
    // avoids copying keys or values.
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (auto it = json.begin(); it != json.end(); ++it)
      members.emplace_back(&it.key(), &it.value());
    if (options_.sort_keys) {
      // Byte order of UTF-8 is code point order, which is how Python sorts str keys.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : members) {
      if (!first) out_ += separators_.item;
      first = false;
      if (options_.indent) newline(depth + 1);
      string(*key);
      out_ += separators_.key;
      value(*item, depth + 1);
    }
    if (options_.indent) newline(depth);
    out_ += '}';
  }

  const DumpsOptions& options_;
  Separators separators_;
  std::string out_;
};

}  // namespace

std::string dumps(const Json& value, const DumpsOptions& options) {
  Writer writer(options);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace zelk::py
