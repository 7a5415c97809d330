/*
 * Checks, case by case, the base filter tree Mem0FilterStrategy builds from a user id, an agent id
 * and a scope set. Each row gives the three inputs and the expected JSON text, and the loop
 * compares that text with the strategy's result, reading an absent tree as JSON null.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "clients/mem0/core/mem0_filter_strategy.hpp"

namespace zelk_memory::clients::mem0::core {
namespace {

using enums::MemoryScope;
using zelk::Json;

constexpr auto USER = MemoryScope::USER;
constexpr auto ASSISTANT = MemoryScope::ASSISTANT;

struct Case {
  const char* name;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  // Optional so that an absent scope set and an empty one can both be tested; each gives no tree.
  std::optional<ScopeSet> scopes;
  const char* expected;  // JSON text, "null" for nothing
};

// Ids are trimmed of ASCII and Unicode blanks and of control characters, while an inner space
// stays, and a blank id counts as missing. An agent alone is filed as user_id under either single
// scope. With two ids, ASSISTANT swaps their roles, and both scopes put the USER branch first.
TEST(Mem0FilterStrategy, BaseTreesForEveryIdentityAndScopeSet) {
  const Case cases[] = {
      {"user only, USER, trimmed", " u1 ", std::nullopt, ScopeSet{USER}, R"({"AND":[{"user_id":"u1"}]})"},
      {"Unicode blanks trimmed, inner blank kept", "\u3000u 1\u00a0\u001f", std::nullopt, ScopeSet{USER},
       R"({"AND":[{"user_id":"u 1"}]})"},
      {"user only, ASSISTANT", "u", std::nullopt, ScopeSet{ASSISTANT}, R"({"AND":[{"agent_id":"u"}]})"},
      {"user only, both scopes: agent_id first", "u", std::nullopt, BOTH_SCOPES_SET,
       R"({"OR":[{"agent_id":"u"},{"user_id":"u"}]})"},
      {"agent only, USER", std::nullopt, "a", ScopeSet{USER}, R"({"AND":[{"user_id":"a"}]})"},
      {"agent only, ASSISTANT: same tree as USER", std::nullopt, "a", ScopeSet{ASSISTANT},
       R"({"AND":[{"user_id":"a"}]})"},
      {"blank user falls back to agent only", "  ", "a", ScopeSet{USER}, R"({"AND":[{"user_id":"a"}]})"},
      {"agent only, both scopes", std::nullopt, "a", BOTH_SCOPES_SET,
       R"({"OR":[{"agent_id":"a"},{"user_id":"a"}]})"},
      {"both ids, USER", "u", "a", ScopeSet{USER},
       R"({"AND":[{"user_id":"u"},{"metadata":{"source":"u"}},{"metadata":{"target":"a"}}]})"},
      {"both ids, ASSISTANT: identities swapped", "u", "a", ScopeSet{ASSISTANT},
       R"({"AND":[{"user_id":"a"},{"agent_id":"u"},{"metadata":{"source":"a"}},{"metadata":{"target":"u"}}]})"},
      {"both ids, both scopes: USER branch first", "u", "a", BOTH_SCOPES_SET,
       R"({"OR":[{"AND":[{"user_id":"u"},{"metadata":{"source":"u"}},{"metadata":{"target":"a"}}]},
                 {"AND":[{"user_id":"a"},{"agent_id":"u"},{"metadata":{"source":"a"}},{"metadata":{"target":"u"}}]}]})"},
      {"no identifiers", std::nullopt, std::nullopt, BOTH_SCOPES_SET, "null"},
      {"blank identifiers", " \t", "\n", ScopeSet{USER}, "null"},
      {"empty identifiers", "", "", ScopeSet{USER}, "null"},
      {"scopes absent", "u", "a", std::nullopt, "null"},
      {"scopes empty", "u", "a", ScopeSet{}, "null"},
  };
  // One const strategy serves every case, so get_base_filters must be callable on a const object.
  const Mem0FilterStrategy strategy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = strategy.get_base_filters(c.user_id, c.agent_id, c.scopes);
    EXPECT_EQ(tree.value_or(Json()), Json::parse(c.expected));
  }
}

}  // namespace
}  // namespace zelk_memory::clients::mem0::core
