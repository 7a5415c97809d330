#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_testing/hostile_json.hpp>

namespace {

using zelk::Json;

using zelk::testing::deep_json;
using zelk::testing::deep_json_text;

TEST(JsonTest, DecodingRefusesTextsNestedDeeperThanTheLimit) {
  EXPECT_EQ(zelk::parse_json(deep_json_text(zelk::MAX_JSON_DEPTH)).dump(), deep_json_text(zelk::MAX_JSON_DEPTH));
  EXPECT_THROW(zelk::parse_json(deep_json_text(zelk::MAX_JSON_DEPTH + 1)), zelk::JsonDecodeError);
  // Hostile answers: 200 KB of openings, never closed; maps nested 100,000 deep.
  EXPECT_THROW(zelk::parse_json(deep_json_text(200000, false)), zelk::JsonDecodeError);
  std::string maps;
  for (int i = 0; i < 100000; ++i) maps += "{\"a\":";
  EXPECT_THROW(zelk::parse_json(maps + "1" + std::string(100000, '}')), zelk::JsonDecodeError);
  EXPECT_THROW(zelk::parse_json(deep_json_text(3), 2), zelk::JsonDecodeError);
  // Depth is nesting, not the count of containers.
  EXPECT_NO_THROW(zelk::parse_json("[[1],[2],{\"a\":[3]}]", 3));
  EXPECT_THROW(zelk::parse_json("[1,"), zelk::JsonDecodeError);
}

TEST(JsonTest, NestingIsMeasuredWithoutRecursion) {
  struct Case {
    const char* text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"1", 0, false},        {"[]", 0, true},  {"[]", 1, false},        {"{}", 1, false},
      {"[[],[[]]]", 2, true}, {"[[],[[]]]", 3, false}, {R"({"a":[1,{"b":[]}],"c":2})", 4, false},
      {R"({"a":[1,{"b":[]}],"c":2})", 3, true}, {R"([1,"x",null])", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelk::json_nests_deeper_than(Json::parse(c.text), c.limit), c.deeper) << c.text << " " << c.limit;
  }
  const Json deep = deep_json(100000);
  EXPECT_TRUE(zelk::json_nests_deeper_than(deep, 256));
  EXPECT_FALSE(zelk::json_nests_deeper_than(deep_json(256), 256));
}

TEST(JsonTest, NonFiniteNumbersAreFoundAnywhereInATree) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(zelk::find_non_finite_number(Json::parse(R"({"a":[1,2.5,{"b":-1e308}],"c":"nan"})")), nullptr);
  for (double bad : {nan, inf, -inf}) {
    Json tree = Json::parse(R"({"a":[1,{"b":null}]})");
    tree["a"][1]["b"] = bad;
    const Json* found = zelk::find_non_finite_number(tree);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &tree["a"][1]["b"]);
  }
  EXPECT_NE(zelk::find_non_finite_number(Json(nan)), nullptr);
}

TEST(JsonTest, CallerTreesAreRefusedByName) {
  auto message = [](const Json& tree) {
    try {
      zelk::check_caller_tree(tree, "metadata", 256);
      return std::string("accepted");
    } catch (const zelk::ValueError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(message(deep_json(256)), "accepted");
  EXPECT_EQ(message(deep_json(257)), "metadata nest deeper than 256 levels");
  EXPECT_EQ(message(deep_json(100000)), "metadata nest deeper than 256 levels");
  EXPECT_EQ(message(deep_json(3, "k", -std::numeric_limits<double>::infinity())),
            "metadata hold -inf, which JSON cannot carry");
  EXPECT_EQ(message(Json{{"k", std::nan("")}}), "metadata hold nan, which JSON cannot carry");
}

}  // namespace
