// PackStream: the encoding of each kind in its smallest form, and the decoder's refusals of
// malformed or hostile bytes.
#include <gtest/gtest.h>

#include <string>

#include <zelk/json.hpp>
#include <zelk_datastore/bolt/packstream.hpp>

namespace {

namespace bolt = zelk_datastore::bolt;
using zelk::Json;

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string packed(const Json& value) {
  std::string out;
  bolt::Packer(out).pack(value);
  return hex(out);
}

TEST(PackStream, EachKindTakesItsSmallestForm) {
  struct Case {
    Json value;
    std::string bytes;
  };
  const Case cases[] = {
      {nullptr, "C0"},
      {true, "C3"},
      {false, "C2"},
      {0, "00"},
      {127, "7F"},
      {-16, "F0"},
      {-17, "C8 EF"},
      {-128, "C8 80"},
      {128, "C9 00 80"},
      {-32769, "CA FF FF 7F FF"},
      {2147483648LL, "CB 00 00 00 00 80 00 00 00"},
      {Json(9223372036854775807ULL), "CB 7F FF FF FF FF FF FF FF"},
      {1.5, "C1 3F F8 00 00 00 00 00 00"},
      {"", "80"},
      {"abc", "83 61 62 63"},
      {std::string(16, 'x'), "D0 10 " + hex(std::string(16, 'x'))},
      {Json::array({1, 2}), "92 01 02"},
      {Json{{"a", 1}}, "A1 81 61 01"},
      {Json::binary({1, 2}), "CC 02 01 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(packed(c.value), c.bytes) << c.value.dump();
  std::string long_text(70000, 'y');
  EXPECT_EQ(packed(long_text).substr(0, 14), "D2 00 01 11 70");
  EXPECT_THROW(packed(Json(9223372036854775808ULL)), zelk::ValueError);
}

TEST(PackStream, ValuesAndMessagesRoundTrip) {
  Json value = {{"id", "n1"}, {"tags", {"a", "b"}}, {"n", -70000}, {"x", 0.25}, {"none", nullptr}, {"nested", {{"k", {1, {2}}}}}};
  EXPECT_EQ(bolt::decode_value(bolt::encode_message({bolt::tag::kRecord, {value}}).substr(2)), value);
  bolt::Message message = bolt::decode_message(bolt::encode_message({bolt::tag::kRun, {"RETURN 1", Json::object(), value}}));
  EXPECT_EQ(message.tag, bolt::tag::kRun);
  ASSERT_EQ(message.fields.size(), 3u);
  EXPECT_EQ(message.fields[2], value);
}

TEST(PackStream, GraphValuesDecodeIntoMaps) {
  // Node(7, ["Person"], {name: "Ann"}, "4:x:7") inside a RECORD.
  std::string node = "\xB4\x4E\x07\x91\x86Person\xA1\x84name\x83" "Ann\x85" "4:x:7";
  bolt::Message record = bolt::decode_message("\xB1\x71\x91" + node);
  EXPECT_EQ(record.fields[0][0],
            (Json{{"id", 7}, {"labels", {"Person"}}, {"properties", {{"name", "Ann"}}}, {"element_id", "4:x:7"}}));
  // Relationship of Bolt 4.4: five fields, no element ids.
  std::string relationship = "\xB5\x52\x01\x02\x03\x84KNOW\xA0";
  EXPECT_EQ(bolt::decode_value(relationship),
            (Json{{"id", 1}, {"start_node_id", 2}, {"end_node_id", 3}, {"type", "KNOW"}, {"properties", Json::object()}}));
  // A date stays opaque.
  EXPECT_EQ(bolt::decode_value("\xB1\x44\x05"), (Json{{"structure", "D"}, {"fields", {5}}}));
}

TEST(PackStream, MalformedBytesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep = "\xB1\x71";
  for (int i = 0; i < 200; ++i) deep += "\x91";
  deep += "\x01";
  const Case cases[] = {
      {"empty", ""},
      {"not a structure", "\x92\x01\x02"},
      {"ends inside a text", std::string("\xB1\x71\x91\x85" "ab", 6)},
      {"list size beyond the message", std::string("\xB1\x71\x91\xD6\x7F\xFF\xFF\xFF", 8)},
      {"map size beyond the message", std::string("\xB1\x71\x91\xDA\x7F\xFF\xFF\xFF", 8)},
      {"text size beyond the message", std::string("\xB1\x71\x91\xD2\x7F\xFF\xFF\xFF", 8)},
      {"too deep", deep},
      {"unknown structure tag", std::string("\xB1\x71\x91\xB1\x99\x01", 6)},
      {"node with two fields", std::string("\xB1\x71\x91\xB2\x4E\x01\x90", 7)},
      {"node whose labels are not texts", std::string("\xB1\x71\x91\xB3\x4E\x01\x91\x01\xA0", 9)},
      {"date with three fields", std::string("\xB1\x71\x91\xB3\x44\x01\x02\x03", 8)},
      {"unknown marker", std::string("\xB1\x71\x91\xC7", 4)},
      {"text that is not UTF-8", std::string("\xB1\x71\x91\x82\xC3\x28", 6)},
      {"map key that is not a text", std::string("\xB1\x70\xA1\x01\x01", 5)},
      {"repeated map key", std::string("\xB1\x70\xA2\x81k\x01\x81k\x02", 9)},
      {"bytes after the message", std::string("\xB1\x70\xA0\x00", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(bolt::decode_message(c.bytes), bolt::BoltProtocolError) << c.name;
  }
}

}  // namespace
