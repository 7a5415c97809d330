#pragma once
// PackStream, the value encoding of the Bolt protocol (big-endian). Values travel as zelk::Json:
// null, booleans, 64-bit integers, doubles, UTF-8 texts, bytes (Json binary), lists and
// text-keyed maps. Structures are messages (a tag and fields) or, inside values, graph and
// temporal values, which decode into maps:
//   Node         {"id", "labels", "properties", "element_id"?}
//   Relationship {"id", "start_node_id", "end_node_id", "type", "properties",
//                 "element_id"?, "start_node_element_id"?, "end_node_element_id"?}
//   UnboundRelationship {"id", "type", "properties", "element_id"?}
//   Path         {"nodes", "relationships", "indices"}
//   temporal and spatial values {"structure": "<tag letter>", "fields": [...]}
// The decoder reads untrusted bytes: every size is checked against what remains, nesting is
// bounded, texts must be UTF-8, map keys unique, and an unknown structure tag is an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_datastore::bolt {

// Bytes that are not PackStream, or not what the protocol allows where they stand.
class BoltProtocolError : public zelk::RuntimeError {
 public:
  using zelk::RuntimeError::RuntimeError;
  std::string_view kind() const noexcept override { return "BoltProtocolError"; }
};

namespace tag {
inline constexpr std::uint8_t kHello = 0x01;
inline constexpr std::uint8_t kGoodbye = 0x02;
inline constexpr std::uint8_t kReset = 0x0F;
inline constexpr std::uint8_t kRun = 0x10;
inline constexpr std::uint8_t kBegin = 0x11;
inline constexpr std::uint8_t kCommit = 0x12;
inline constexpr std::uint8_t kRollback = 0x13;
inline constexpr std::uint8_t kDiscard = 0x2F;
inline constexpr std::uint8_t kPull = 0x3F;
inline constexpr std::uint8_t kRoute = 0x66;
inline constexpr std::uint8_t kLogon = 0x6A;
inline constexpr std::uint8_t kSuccess = 0x70;
inline constexpr std::uint8_t kRecord = 0x71;
inline constexpr std::uint8_t kIgnored = 0x7E;
inline constexpr std::uint8_t kFailure = 0x7F;
inline constexpr std::uint8_t kNode = 0x4E;
inline constexpr std::uint8_t kRelationship = 0x52;
inline constexpr std::uint8_t kUnboundRelationship = 0x72;
inline constexpr std::uint8_t kPath = 0x50;
}  // namespace tag

// How deep containers may nest inside one message.
inline constexpr std::size_t kMaxNesting = 128;

struct Message {
  std::uint8_t tag = 0;
  std::vector<zelk::Json> fields;
};

// Appends PackStream to a byte text. Integers always take their smallest form.
class Packer {
 public:
  explicit Packer(std::string& out) : out_(out) {}

  // zelk::ValueError for a value PackStream cannot carry (an unsigned integer above the
  // int64 range, a text, list or map longer than 2^32-1) or nesting deeper than kMaxNesting.
  void pack(const zelk::Json& value);
  void pack_null();
  void pack_bool(bool value);
  void pack_int(std::int64_t value);
  void pack_float(double value);
  void pack_string(std::string_view value);
  void begin_list(std::size_t size);
  void begin_map(std::size_t size);
  void begin_struct(std::uint8_t tag, std::size_t fields);

 private:
  void pack_at(const zelk::Json& value, std::size_t depth);
  void put_size(std::uint8_t tiny, std::uint8_t marker8, std::size_t size, const char* what);
  std::string& out_;
};

// The bytes of one message (unchunked).
std::string encode_message(const Message& message);

// Reads one message that fills `bytes` exactly. BoltProtocolError when it does not.
Message decode_message(std::string_view bytes);

// Reads one value that fills `bytes` exactly. BoltProtocolError when it does not.
zelk::Json decode_value(std::string_view bytes);

}  // namespace zelk_datastore::bolt
