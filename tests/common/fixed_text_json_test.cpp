/*
 * Checks that a FixedTextJsonWriter, built with the key names whose text values it keeps, always
 * writes exactly what zelk::dump_json writes for the same value. This holds on first use, when a
 * kept text repeats, after the texts change, and for values of other shapes. It also holds when
 * several threads share one writer. Text that is not UTF-8 is refused each time, wherever it
 * appears.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/fixed_text_json.hpp>

namespace {

using zelk::FixedTextJsonWriter;
using zelk::Json;

std::string instruction(const std::string& tail) {
  // Over 1200 characters with quotes, a dash outside ASCII, newline, tab and backslash, so that
  // escaping of a long kept text is exercised; the tail lets two calls differ only at the end.
  std::string text = "Extract the facts \"worth keeping\" \u2014 one per line:\n\t- preferences\n";
  while (text.size() < 1200) text += "Keep each fact short, in the user's own words; \\ never invent. ";
  return text + tail;
}

Json body(const std::string& prompt) {
  Json value = Json::object();
  // Quotes, a newline, a control byte and a letter outside ASCII in a text the writer does not
  // keep.
  value["messages"] = Json::array({Json{{"role", "user"}, {"content", "h\u00e9 \"x\"\n\x01"}}});
  value["prompt"] = prompt;
  value["infer"] = true;
  value["custom_instructions"] = prompt;
  // The same prompt nested under metadata, beside a NaN, which must come out however dump_json
  // writes it.
  value["metadata"] = Json{{"prompt", prompt}, {"n", 1.5}, {"nan", std::nan("")}};
  value["user_id"] = nullptr;
  return value;
}

// Every value writes as dump_json writes it, the first time and from the kept texts, and again
// after the texts changed.
TEST(FixedTextJsonWriter, WritesWhatDumpJsonWrites) {
  const FixedTextJsonWriter writer({"prompt", "custom_instructions"});
  const std::vector<Json> values = {
      body(instruction("a")),
      body(instruction("a")),
      body(instruction("b")),
      Json{{"prompt", Json{{"text", "x"}}}, {"custom_instructions", nullptr}},
      Json{{"a\"b\n", 1}, {"\u043a\u043b\u044e\u0447", "v"}, {"\x7f", 2}, {"prompt", ""}},
      Json::object(),
      Json::array({1, "prompt"}),
      Json("prompt"),
      Json(2.5),
      Json(nullptr),
  };
  // The second round repeats every value after the writer has already seen it.
  for (int round = 0; round < 2; ++round) {
    for (const Json& value : values) EXPECT_EQ(writer.dump(value), zelk::dump_json(value)) << value.dump();
  }
}

TEST(FixedTextJsonWriter, TextsThatAreNotUtf8AreRefusedEveryTime) {
  const FixedTextJsonWriter writer({"prompt"});
  for (int round = 0; round < 2; ++round) {
    // Refused whether the bad text sits under a kept key, under another key, or in a key name.
    EXPECT_THROW(writer.dump(Json{{"prompt", "bad \xff"}}), zelk::UnicodeError);
    EXPECT_THROW(writer.dump(Json{{"other", "bad \xff"}}), zelk::UnicodeError);
    EXPECT_THROW(writer.dump(Json{{"bad \xff", 1}}), zelk::UnicodeError);
  }
}

TEST(FixedTextJsonWriter, ThreadsWritingDifferentTextsEachGetTheirOwn) {
  const FixedTextJsonWriter writer({"prompt", "custom_instructions"});
  const std::vector<Json> values = {body(instruction("a")), body(instruction("b"))};
  const std::vector<std::string> expected = {zelk::dump_json(values[0]), zelk::dump_json(values[1])};
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread alternates between the two texts, so the shared writer sees them change
        // under concurrent calls.
        const std::size_t which = static_cast<std::size_t>((i + t) % 2);
        wrong[static_cast<std::size_t>(t)] += writer.dump(values[which]) != expected[which];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
