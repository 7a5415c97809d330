#include "utils/memory_partition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::utils::memory_partition {

// For failure messages.
void PrintTo(const MemoryPartition& p, std::ostream* out) {
  *out << p.role() << "/" << p.scope() << " user=" << p.user_id() << " agent=" << p.agent_id()
       << " " << p.source() << "->" << p.target();
}

namespace {

using enums::MemoryScope;
using zelk::Json;

TEST(MemoryPartitionTest, ResolvesOwnershipFromRoleSourceAndTarget) {
  struct Case {
    std::string metadata;
    std::optional<MemoryPartition> expected;
  };
  const std::vector<Case> cases = {
      {R"({"role":"user","source":"U","target":"A"})",
       MemoryPartition("user", MemoryScope::USER, "U", "A", "U", "A")},
      {R"({"role":"assistant","source":"A","target":"U"})",
       MemoryPartition("assistant", MemoryScope::ASSISTANT, "U", "A", "A", "U")},
      // Trimmed with Unicode white space (U+00A0, U+3000) on both ends; inner blanks kept.
      {R"({"role":" user\n","source":"\u00a0 U 1 ","target":"A\u3000"})",
       MemoryPartition("user", MemoryScope::USER, "U 1", "A", "U 1", "A")},
      {R"({"role":"user","source":"same","target":"same"})",
       MemoryPartition("user", MemoryScope::USER, "same", "same", "same", "same")},
      {R"({"role":"USER","source":"U","target":"A"})", std::nullopt},
      {R"({"role":"User","source":"U","target":"A"})", std::nullopt},
      {R"({"role":"system","source":"U","target":"A"})", std::nullopt},
      {R"({"role":"   ","source":"U","target":"A"})", std::nullopt},
      {R"({"role":1,"source":"U","target":"A"})", std::nullopt},
      {R"({"role":"user","source":"U"})", std::nullopt},
      {R"({"role":"assistant","source":"A","target":" "})", std::nullopt},
      {R"({"role":"user","source":7,"target":"A"})", std::nullopt},
      {R"({"metadata":{"role":"user","source":"U","target":"A"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_memory_partition(Json::parse(c.metadata)), c.expected) << c.metadata;
  }
  EXPECT_THROW(resolve_memory_partition(Json::array()), zelk::TypeError);
}

TEST(MemoryPartitionTest, PartitionsWithEqualFieldsAreOneKey) {
  const auto a =
      resolve_memory_partition(Json::parse(R"({"role":"user","source":"U","target":"A"})"));
  const auto b =
      resolve_memory_partition(Json::parse(R"({"role":"user ","source":" U","target":"A"})"));
  const auto c =
      resolve_memory_partition(Json::parse(R"({"role":"assistant","source":"A","target":"U"})"));
  ASSERT_TRUE(a && b && c);
  std::unordered_set<MemoryPartition> hashed{*a, *b, *c};
  std::map<MemoryPartition, int> ordered{{*a, 1}, {*b, 2}, {*c, 3}};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_NE(*a, *c);  // same user and agent, other direction
}

TEST(MemoryPartitionTest, ImportanceReadsBooleansAndTruthyTextsOnly) {
  struct Case {
    std::string metadata;
    bool expected;
  };
  const std::vector<Case> cases = {
      {R"({"is_important":true})", true},
      {R"({"is_important":false})", false},
      {R"({"is_important":"YES "})", true},
      {R"({"is_important":"\tTrue\n"})", true},
      {R"({"is_important":"1"})", true},
      {R"({"is_important":"On"})", true},
      {R"({"is_important":"y"})", true},
      {R"({"is_important":1})", false},
      {R"({"is_important":"0"})", false},
      {R"({"is_important":"t"})", false},
      {R"({"is_important":"false"})", false},
      {R"({"is_important":""})", false},
      {R"({"is_important":["true"]})", false},
      {R"({"is_important":null})", false},
      {R"({"metadata":{"is_important":true}})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_important_memory(Json::parse(c.metadata)), c.expected) << c.metadata;
}

TEST(MemoryPartitionTest, NormalizeKeepsOnlyNonBlankTexts) {
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Json(" Ab c\u2003"), "Ab c"}, {Json("x"), "x"},        {Json(""), std::nullopt},
      {Json(" \t\n"), std::nullopt}, {Json(3), std::nullopt}, {Json(nullptr), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_memory_metadata_text(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace zelk_memory::utils::memory_partition
