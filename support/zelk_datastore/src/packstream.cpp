#include <zelk_datastore/bolt/packstream.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>

#include <zelk/detail/utf8.hpp>

namespace zelk_datastore::bolt {

namespace {

void put_be(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void Packer::pack_null() { out_.push_back(static_cast<char>(0xC0)); }

void Packer::pack_bool(bool value) { out_.push_back(static_cast<char>(value ? 0xC3 : 0xC2)); }

void Packer::pack_int(std::int64_t value) {
  if (value >= -16 && value <= 127) {
    out_.push_back(static_cast<char>(static_cast<std::int8_t>(value)));
  } else if (value >= std::numeric_limits<std::int8_t>::min() && value <= std::numeric_limits<std::int8_t>::max()) {
    out_.push_back(static_cast<char>(0xC8));
    put_be(out_, static_cast<std::uint64_t>(value), 1);
  } else if (value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max()) {
    out_.push_back(static_cast<char>(0xC9));
    put_be(out_, static_cast<std::uint64_t>(value), 2);
  } else if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
    out_.push_back(static_cast<char>(0xCA));
    put_be(out_, static_cast<std::uint64_t>(value), 4);
  } else {
    out_.push_back(static_cast<char>(0xCB));
    put_be(out_, static_cast<std::uint64_t>(value), 8);
  }
}

void Packer::pack_float(double value) {
  out_.push_back(static_cast<char>(0xC1));
  put_be(out_, std::bit_cast<std::uint64_t>(value), 8);
}

void Packer::put_size(std::uint8_t tiny, std::uint8_t marker8, std::size_t size, const char* what) {
  if (tiny != 0 && size < 16) {
    out_.push_back(static_cast<char>(tiny + size));
  } else if (size <= 0xFF) {
    out_.push_back(static_cast<char>(marker8));
    put_be(out_, size, 1);
  } else if (size <= 0xFFFF) {
    out_.push_back(static_cast<char>(marker8 + 1));
    put_be(out_, size, 2);
  } else if (size <= 0xFFFFFFFFu) {
    out_.push_back(static_cast<char>(marker8 + 2));
    put_be(out_, size, 4);
  } else {
    throw zelk::ValueError(std::string("A ") + what + " of " + std::to_string(size) +
                           " entries is too long for the Bolt protocol");
  }
}

void Packer::pack_string(std::string_view value) {
  put_size(0x80, 0xD0, value.size(), "text");
  out_.append(value);
}

void Packer::begin_list(std::size_t size) { put_size(0x90, 0xD4, size, "list"); }
void Packer::begin_map(std::size_t size) { put_size(0xA0, 0xD8, size, "map"); }

void Packer::begin_struct(std::uint8_t tag, std::size_t fields) {
  if (fields > 15) throw zelk::ValueError("A Bolt structure has at most 15 fields");
  out_.push_back(static_cast<char>(0xB0 + fields));
  out_.push_back(static_cast<char>(tag));
}

void Packer::pack(const zelk::Json& value) { pack_at(value, 0); }

void Packer::pack_at(const zelk::Json& value, std::size_t depth) {
  if (depth > kMaxNesting) {
    throw zelk::ValueError("A value nests deeper than " + std::to_string(kMaxNesting) +
                           " levels, more than the Bolt protocol is sent here");
  }
  switch (value.type()) {
    case zelk::Json::value_t::null:
    case zelk::Json::value_t::discarded:
      pack_null();
      return;
    case zelk::Json::value_t::boolean:
      pack_bool(value.get<bool>());
      return;
    case zelk::Json::value_t::number_integer:
      pack_int(value.get<std::int64_t>());
      return;
    case zelk::Json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw zelk::ValueError("The integer " + std::to_string(n) +
                               " is out of range for the Bolt protocol (64-bit signed)");
      }
      pack_int(static_cast<std::int64_t>(n));
      return;
    }
    case zelk::Json::value_t::number_float:
      pack_float(value.get<double>());
      return;
    case zelk::Json::value_t::string:
      pack_string(value.get_ref<const std::string&>());
      return;
    case zelk::Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      put_size(0, 0xCC, bytes.size(), "byte array");
      out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    case zelk::Json::value_t::array:
      begin_list(value.size());
      for (const auto& item : value) pack_at(item, depth + 1);
      return;
    case zelk::Json::value_t::object:
      begin_map(value.size());
      for (const auto& [key, item] : value.items()) {
        pack_string(key);
        pack_at(item, depth + 1);
      }
      return;
  }
}

std::string encode_message(const Message& message) {
  std::string out;
  Packer packer(out);
  packer.begin_struct(message.tag, message.fields.size());
  for (const auto& field : message.fields) packer.pack(field);
  return out;
}

namespace {

class Unpacker {
 public:
  explicit Unpacker(std::string_view bytes) : bytes_(bytes) {}

  Message message() {
    auto [tag, fields] = struct_header();
    Message out;
    out.tag = tag;
    for (std::size_t i = 0; i < fields; ++i) out.fields.push_back(value(1));
    finish();
    return out;
  }

  zelk::Json whole_value() {
    zelk::Json out = value(0);
    finish();
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw BoltProtocolError("Malformed Bolt message: " + what + " (at byte " + std::to_string(pos_) + ")");
  }

  void need(std::size_t n) const {
    if (n > bytes_.size() - pos_) fail("it ends inside a value");
  }

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }

  std::uint64_t be(int n) {
    need(static_cast<std::size_t>(n));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return v;
  }

  void finish() const {
    if (pos_ != bytes_.size()) fail(std::to_string(bytes_.size() - pos_) + " bytes follow the value");
  }

  std::pair<std::uint8_t, std::size_t> struct_header() {
    std::uint8_t marker = byte();
    if ((marker & 0xF0) != 0xB0) fail("a structure was expected");
    std::size_t fields = marker & 0x0F;
    return {byte(), fields};
  }

  std::string_view raw(std::size_t n) {
    need(n);
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::string_view text(std::size_t n) {
    std::string_view out = raw(n);
    for (std::size_t i = 0; i < out.size();) {
      char32_t cp;
      std::size_t len = zelk::detail::decode_utf8(out, i, cp);
      if (len == 0) fail("a text is not UTF-8");
      i += len;
    }
    return out;
  }

  // A size that cannot exceed what remains: every entry takes at least `per_entry` bytes.
  std::size_t count(std::size_t n, std::size_t per_entry) const {
    if (n > (bytes_.size() - pos_) / per_entry) fail("a size of " + std::to_string(n) + " exceeds the message");
    return n;
  }

  std::string_view key_text() {
    std::uint8_t marker = byte();
    std::size_t n;
    if ((marker & 0xF0) == 0x80) {
      n = marker & 0x0F;
    } else if (marker >= 0xD0 && marker <= 0xD2) {
      n = be(1 << (marker - 0xD0));
    } else {
      fail("a map key is not a text");
    }
    return text(n);
  }

  zelk::Json list(std::size_t n, std::size_t depth) {
    count(n, 1);
    zelk::Json out = zelk::Json::array();
    auto& items = out.get_ref<zelk::Json::array_t&>();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
    return out;
  }

  zelk::Json map(std::size_t n, std::size_t depth) {
    count(n, 2);
    zelk::Json out = zelk::Json::object();
    auto& entries = out.get_ref<zelk::Json::object_t&>();
    entries.reserve(n);
    // Keys are checked through a set: the ordered map finds keys by scanning.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view key = key_text();
      if (!seen.insert(key).second) fail("a map repeats the key \"" + std::string(key) + "\"");
      entries.emplace_back(std::string(key), value(depth + 1));
    }
    return out;
  }

  zelk::Json structure(std::size_t fields, std::size_t depth) {
    std::uint8_t t = byte();
    std::vector<zelk::Json> f;
    for (std::size_t i = 0; i < fields; ++i) f.push_back(value(depth + 1));
    auto expect = [&](std::size_t a, std::size_t b, const char* name) {
      if (fields != a && fields != b) {
        fail(std::string("a ") + name + " structure has " + std::to_string(fields) + " fields");
      }
    };
    auto text_field = [&](std::size_t i, const char* what) {
      if (!f[i].is_string()) fail(std::string("the ") + what + " of a graph value is not a text");
    };
    auto int_field = [&](std::size_t i, const char* what) {
      if (!f[i].is_number_integer()) fail(std::string("the ") + what + " of a graph value is not an integer");
    };
    auto map_field = [&](std::size_t i) {
      if (!f[i].is_object()) fail("the properties of a graph value are not a map");
    };
    zelk::Json out = zelk::Json::object();
    switch (t) {
      case tag::kNode:
        expect(3, 4, "Node");
        int_field(0, "id");
        if (!f[1].is_array()) fail("the labels of a Node are not a list");
        for (const auto& label : f[1]) {
          if (!label.is_string()) fail("a label of a Node is not a text");
        }
        map_field(2);
        out["id"] = std::move(f[0]);
        out["labels"] = std::move(f[1]);
        out["properties"] = std::move(f[2]);
        if (fields == 4) {
          text_field(3, "element id");
          out["element_id"] = std::move(f[3]);
        }
        return out;
      case tag::kRelationship:
        expect(5, 8, "Relationship");
        int_field(0, "id");
        int_field(1, "start node id");
        int_field(2, "end node id");
        text_field(3, "type");
        map_field(4);
        out["id"] = std::move(f[0]);
        out["start_node_id"] = std::move(f[1]);
        out["end_node_id"] = std::move(f[2]);
        out["type"] = std::move(f[3]);
        out["properties"] = std::move(f[4]);
        if (fields == 8) {
          for (std::size_t i = 5; i < 8; ++i) text_field(i, "element id");
          out["element_id"] = std::move(f[5]);
          out["start_node_element_id"] = std::move(f[6]);
          out["end_node_element_id"] = std::move(f[7]);
        }
        return out;
      case tag::kUnboundRelationship:
        expect(3, 4, "UnboundRelationship");
        int_field(0, "id");
        text_field(1, "type");
        map_field(2);
        out["id"] = std::move(f[0]);
        out["type"] = std::move(f[1]);
        out["properties"] = std::move(f[2]);
        if (fields == 4) {
          text_field(3, "element id");
          out["element_id"] = std::move(f[3]);
        }
        return out;
      case tag::kPath:
        expect(3, 3, "Path");
        for (std::size_t i = 0; i < 3; ++i) {
          if (!f[i].is_array()) fail("a part of a Path is not a list");
        }
        out["nodes"] = std::move(f[0]);
        out["relationships"] = std::move(f[1]);
        out["indices"] = std::move(f[2]);
        return out;
      default:
        break;
    }
    // Temporal and spatial values: kept as they came, by tag letter.
    struct Known {
      char letter;
      std::size_t fields;
    };
    static constexpr Known kKnown[] = {{'D', 1}, {'T', 2}, {'t', 1}, {'I', 3}, {'F', 3}, {'i', 3},
                                       {'f', 3}, {'d', 2}, {'E', 4}, {'X', 3}, {'Y', 4}};
    for (const auto& known : kKnown) {
      if (static_cast<std::uint8_t>(known.letter) == t) {
        if (fields != known.fields) fail(std::string("a '") + known.letter + "' structure has " + std::to_string(fields) + " fields");
        out["structure"] = std::string(1, known.letter);
        out["fields"] = zelk::Json(std::move(f));
        return out;
      }
    }
    fail("unknown structure tag " + std::to_string(t));
  }

  zelk::Json value(std::size_t depth) {
    if (depth > kMaxNesting) fail("values nest deeper than " + std::to_string(kMaxNesting) + " levels");
    std::uint8_t m = byte();
    if (m <= 0x7F) return static_cast<std::int64_t>(m);
    if (m >= 0xF0) return static_cast<std::int64_t>(static_cast<std::int8_t>(m));
    switch (m & 0xF0) {
      case 0x80: return std::string(text(m & 0x0F));
      case 0x90: return list(m & 0x0F, depth);
      case 0xA0: return map(m & 0x0F, depth);
      case 0xB0: return structure(m & 0x0F, depth);
      default: break;
    }
    switch (m) {
      case 0xC0: return nullptr;
      case 0xC1: return std::bit_cast<double>(be(8));
      case 0xC2: return false;
      case 0xC3: return true;
      case 0xC8: return static_cast<std::int64_t>(static_cast<std::int8_t>(be(1)));
      case 0xC9: return static_cast<std::int64_t>(static_cast<std::int16_t>(be(2)));
      case 0xCA: return static_cast<std::int64_t>(static_cast<std::int32_t>(be(4)));
      case 0xCB: return static_cast<std::int64_t>(be(8));
      case 0xCC: case 0xCD: case 0xCE: {
        std::string_view b = raw(static_cast<std::size_t>(be(1 << (m - 0xCC))));
        return zelk::Json::binary(std::vector<std::uint8_t>(b.begin(), b.end()));
      }
      case 0xD0: case 0xD1: case 0xD2: return std::string(text(static_cast<std::size_t>(be(1 << (m - 0xD0))))); 
      case 0xD4: case 0xD5: case 0xD6: return list(static_cast<std::size_t>(be(1 << (m - 0xD4))), depth);
      case 0xD8: case 0xD9: case 0xDA: return map(static_cast<std::size_t>(be(1 << (m - 0xD8))), depth);
      default: break;
    }
    --pos_;
    fail("unknown marker byte " + std::to_string(m));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

Message decode_message(std::string_view bytes) { return Unpacker(bytes).message(); }

zelk::Json decode_value(std::string_view bytes) { return Unpacker(bytes).whole_value(); }

}  // namespace zelk_datastore::bolt
