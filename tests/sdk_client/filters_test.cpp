// The engine form of filter trees and the shaping of engine reads after the read contract the
// engine publishes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>
#include "clients/mem0/sdk/detail/sdk_filters.hpp"

namespace {

using zelk::Json;
namespace sdk_detail = zelk_memory::clients::mem0::sdk::detail;

struct FlattenCase {
  const char* input;
  const char* expected;
};

TEST(SdkFilterFlattening, DissolvesMetadataWrappersAndKeepsEverythingElse) {
  const std::vector<FlattenCase> cases = {
      {R"({"AND": [{"user_id": "u1"}, {"metadata": {"role": "user"}}, {"metadata": {"source": "u1"}}]})",
       R"({"AND": [{"user_id": "u1"}, {"role": "user"}, {"source": "u1"}]})"},
      // Non-map list items stay, nested lists are not entered.
      {R"({"OR": ["text", 3, {"metadata": {"k": "v"}}, ["x"], {}]})", R"({"OR": ["text", 3, {"k": "v"}, ["x"], {}]})"},
      {R"({"AND": [{"metadata": {}}]})", R"({"AND": [{}]})"},
      {R"({"metadata": {"metadata": {}}})", R"({})"},
      {R"({"metadata": {"metadata": {"k": 1}}})", R"({"k": 1})"},
      {R"({"metadata": {"OR": [{"metadata": {"a": 1}}]}})", R"({"OR": [{"a": 1}]})"},
      // A logical key with a map value, a non-map wrapper and lower-case "and" are plain entries.
      {R"({"NOT": {"metadata": {"x": 1}}})", R"({"NOT": {"metadata": {"x": 1}}})"},
      {R"({"metadata": "plain"})", R"({"metadata": "plain"})"},
      {R"({"and": [{"metadata": {"x": 1}}]})", R"({"and": [{"metadata": {"x": 1}}]})"},
      // Clashes: the later entry wins, in the earlier entry's position.
      {R"({"a": 2, "metadata": {"a": 1, "b": 3}, "c": 0})", R"({"a": 1, "b": 3, "c": 0})"},
      {R"({"metadata": {"a": 1}, "a": 2})", R"({"a": 2})"},
      {R"({"keywords": {"icontains": "tea"}, "created_at": {"gte": "t"}})",
       R"({"keywords": {"icontains": "tea"}, "created_at": {"gte": "t"}})"},
  };
  for (const auto& c : cases) {
    const Json input = Json::parse(c.input);
    const Json result = sdk_detail::_to_sdk_filters_impl(input.get_ref<const sdk_detail::FilterMap&>(), 0);
    EXPECT_EQ(result.dump(), Json::parse(c.expected).dump()) << c.input;
    EXPECT_EQ(input, Json::parse(c.input)) << "input changed: " << c.input;
  }
}

Json nested(int levels, bool through_metadata) {
  Json node = Json{{"k", 1}};
  for (int i = 0; i < levels; ++i)
    node = through_metadata ? Json{{"metadata", node}} : Json{{"AND", Json::array({node})}};
  return node;
}

TEST(SdkFilterFlattening, AcceptsSixtyFourLevelsAndRefusesTheNext) {
  for (bool through_metadata : {false, true}) {
    EXPECT_NO_THROW(sdk_detail::_to_sdk_filters_impl(nested(64, through_metadata).get_ref<const sdk_detail::FilterMap&>(), 0));
    try {
      sdk_detail::_to_sdk_filters_impl(nested(65, through_metadata).get_ref<const sdk_detail::FilterMap&>(), 0);
      ADD_FAILURE() << "65 levels were accepted";
    } catch (const zelk::ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "Filter tree exceeds maximum nesting depth (64); reduce nested AND, OR, NOT, or metadata levels.");
    }
  }
}

TEST(SdkFilterFlattening, FindsScopeIdentifiersAnywhere) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"AND": [{"user_id": ""}]})", false},
      {R"({"AND": [{"run_id": "r1"}]})", true},
      {R"({"NOT": [{"agent_id": "a1"}]})", true},
      {R"({"user_id": {"in": []}})", true},
      {R"({"user_id": null, "x": {"agent_id": "a1"}})", true},
      {R"({"metadata": {"user_id": "u1"}})", true},
      {R"({"role": "user", "user": "u1"})", false},
      {R"([])", false},
      {R"("user_id")", false},
      {R"(null)", false},
  };
  for (const auto& [tree, expected] : cases)
    EXPECT_EQ(sdk_detail::_filter_tree_contains_scope_ids(Json::parse(tree)), expected) << tree;
}

TEST(SdkReadContract, FollowsTheContractTheEnginePublishes) {
  using zelk::mem0::ReadContract;
  struct Case {
    const char* name;
    ReadContract contract;
    bool filters_only;
    std::string_view count;
  };
  const std::vector<Case> cases = {
      {"identity at the top level", ReadContract::IDENTITY_AT_TOP_LEVEL, false, "limit"},
      {"filters only", ReadContract::FILTERS_ONLY, true, "top_k"},
      {"unreadable", ReadContract::UNREADABLE, false, "limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sdk_detail::_sdk_read_contract_uses_filters_only(c.contract), c.filters_only) << c.name;
    EXPECT_EQ(sdk_detail::_sdk_result_count_param_name(c.contract), c.count) << c.name;
  }
}

TEST(SdkReadContract, PromotesTheScopeIdentifiersToTheRoot) {
  struct Case {
    const char* payload;
    const char* ids;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // A leaf equal to an identifier's value stays when its key is not that identifier's.
      {R"({"AND": [{"user_id": "u1"}, {"agent_id": "a1"}, {"role": "user"}, {"source": "u1"}]})",
       R"({"user_id": "u1", "agent_id": "a1"})",
       R"({"user_id": "u1", "agent_id": "a1", "AND": [{"role": "user"}, {"source": "u1"}]})"},
      {R"({"AND": [{"user_id": "u1"}]})", R"({"user_id": "u1"})", R"({"user_id": "u1"})"},
      // Another value, a wider map, an operator map or an identifier not held stay in "AND".
      {R"({"AND": [{"user_id": "x"}, {"user_id": "u1", "role": "user"}, {"user_id": {"in": ["u1"]}}, {"run_id": "r"}]})",
       R"({"user_id": "u1"})",
       R"({"user_id": "u1", "AND": [{"user_id": "x"}, {"user_id": "u1", "role": "user"}, {"user_id": {"in": ["u1"]}}, {"run_id": "r"}]})"},
      // A payload root key wins in the identifier's position.
      {R"({"user_id": "y", "AND": []})", R"({"user_id": "u1"})", R"({"user_id": "y"})"},
      {R"({"OR": [{"role": "user"}]})", R"({"user_id": "u1"})", R"({"user_id": "u1", "OR": [{"role": "user"}]})"},
      {R"({"AND": {"role": "user"}})", R"({"user_id": "u1"})", R"({"user_id": "u1", "AND": {"role": "user"}})"},
  };
  for (const auto& c : cases) {
    const Json ids = Json::parse(c.ids);
    zelk_memory::clients::mem0::Identity who;
    if (ids.contains("user_id")) who.user_id = ids["user_id"];
    if (ids.contains("agent_id")) who.agent_id = ids["agent_id"];
    const Json payload = Json::parse(c.payload);
    EXPECT_EQ(sdk_detail::_filters_with_root_scope_ids(payload.get_ref<const sdk_detail::FilterMap&>(), who).dump(),
              Json::parse(c.expected).dump())
        << c.payload;
  }
}

TEST(SdkReadContract, TakesTheRowsOfAnyAnswer) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"results": [{"id": "m1"}]})", R"([{"id": "m1"}])"},
      {R"({"results": "odd"})", R"("odd")"},
      {R"({"message": "ok"})", R"([])"},
      {R"([{"id": "m1"}])", R"([{"id": "m1"}])"},
      {R"([])", R"([])"},
      {R"(null)", R"([])"},
  };
  for (const auto& [answer, rows] : cases)
    EXPECT_EQ(sdk_detail::_sdk_memory_api_result_items(Json::parse(answer)), Json::parse(rows)) << answer;
}

}  // namespace
