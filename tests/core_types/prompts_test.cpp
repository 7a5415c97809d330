#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <zelk/py/hash.hpp>

namespace zelk_memory::prompts::prompts {
namespace {

TEST(PromptsTest, DefaultInstructionIsTheExactText) {
  const std::string_view text = default_instruction_prompt;
  EXPECT_EQ(text.size(), 1109u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
  EXPECT_TRUE(text.starts_with("\n<ROLE>\nYou are a memory extraction assistant.\n"));
  EXPECT_TRUE(text.ends_with("exception names, stack traces, etc.)\n</EXCLUSIONS>\n"));
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0; }));  // ASCII
  // Pins every character, quotes and apostrophes included.
  EXPECT_EQ(zelk::py::sha256_hex(text),
            "2638848f0dc99c96f9bdd46dced892bb19cd1dba92a4d7636124675c3223cffc");
}

}  // namespace
}  // namespace zelk_memory::prompts::prompts
