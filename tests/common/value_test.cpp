/*
 * Checks the core value type and the error classes: ordered maps that keep a key's position when
 * it is overwritten, JSON round trips that keep key order and kinds, runtime objects shared by
 * pointer and refused by JSON, loose numeric equality with order-insensitive map comparison, and
 * error kinds that can be caught through their base class.
 */
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace {

// Minimal runtime object whose only behaviour is its type name, used to place a non-data value
// inside a map.
struct Invoker : zelk::RuntimeObject {
  std::string type_name() const override { return "Invoker"; }
};

TEST(ValueTest, MapKeepsInsertionOrderAndSetKeepsPosition) {
  zelk::ValueMap m{{"b", 1}, {"a", 2}};
  m.set("c", 3);
  // Overwriting "b" keeps it in first place, so the keys read b, a, c rather than a, c, b.
  m.set("b", 4);
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("b"), zelk::Value(4));
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_THROW(m.at("a"), zelk::KeyError);
}

TEST(ValueTest, JsonRoundTripKeepsOrderAndKinds) {
  auto json = zelk::parse_json(R"({"z":1,"a":[true,null,1.5,"x"],"m":{"k":-2}})");
  auto value = zelk::Value::from_json(json);
  EXPECT_EQ(value.as_map().keys(), (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(value.to_json().dump(), json.dump());
}

TEST(ValueTest, RuntimeObjectsAreHeldByReferenceAndRefuseJson) {
  auto invoker = std::make_shared<Invoker>();
  zelk::Value v(zelk::ValueMap{{"llm", invoker}});
  zelk::Value copy = v;
  EXPECT_TRUE(copy.contains_object());
  EXPECT_EQ(copy.as_map().at("llm").as_object().get(), invoker.get());
  EXPECT_EQ(copy.as_map().at("llm").object_as<Invoker>(), invoker);
  EXPECT_THROW(v.to_json(), zelk::TypeError);
}

TEST(ValueTest, EqualityFollowsPythonDataRules) {
  // true equals 1 and 2 equals 2.0, but a string never equals a number, and map equality ignores
  // key order even though keys() keeps it.
  EXPECT_EQ(zelk::Value(true), zelk::Value(1));
  EXPECT_EQ(zelk::Value(2), zelk::Value(2.0));
  EXPECT_NE(zelk::Value("1"), zelk::Value(1));
  EXPECT_EQ(zelk::Value(zelk::ValueMap{{"a", 1}, {"b", 2}}),
            zelk::Value(zelk::ValueMap{{"b", 2}, {"a", 1}}));
  EXPECT_THROW(zelk::Value("x").as_int(), zelk::TypeError);
}

TEST(ErrorsTest, KindsFollowTheHierarchy) {
  try {
    throw zelk::ValidationError("bad");
  } catch (const zelk::ValueError& e) {
    EXPECT_EQ(e.kind(), "ValidationError");
    EXPECT_STREQ(e.what(), "bad");
  }
  EXPECT_THROW(zelk::parse_json("{"), zelk::JsonDecodeError);
  EXPECT_THROW(throw zelk::TimeoutError("t"), zelk::OSError);
}

}  // namespace
