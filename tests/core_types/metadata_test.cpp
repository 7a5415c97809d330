#include "utils/metadata.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::utils::metadata {
namespace {

using zelk::Json;

TEST(MetadataTest, StripsOnlyTheReservedTopLevelKey) {
  struct Case {
    std::optional<Json> metadata;
    std::optional<Json> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::object(), Json::object()},
      {Json{{"retrieved_at", "2025-01-01T00:00:00.000Z"}}, Json::object()},
      // Order and values of the other entries are kept.
      {Json::parse(R"({"b":1,"retrieved_at":"x","a":[1,{"k":null}]})"),
       Json::parse(R"({"b":1,"a":[1,{"k":null}]})")},
      // Exact, case-sensitive match; nested maps untouched.
      {Json::parse(R"({"Retrieved_At":1,"retrieved_at ":2,"n":{"retrieved_at":3}})"),
       Json::parse(R"({"Retrieved_At":1,"retrieved_at ":2,"n":{"retrieved_at":3}})")},
  };
  for (const Case& c : cases) {
    const std::optional<Json> before = c.metadata;
    EXPECT_EQ(strip_reserved_memory_metadata(c.metadata), c.expected)
        << (c.metadata ? c.metadata->dump() : "none");
    EXPECT_EQ(c.metadata, before);  // the caller's map is never changed
  }
}

TEST(MetadataTest, MetadataThatIsNotAMapIsRefused) {
  EXPECT_THROW(strip_reserved_memory_metadata(Json::array({"retrieved_at"})), zelk::TypeError);
  EXPECT_THROW(strip_reserved_memory_metadata(Json("retrieved_at")), zelk::TypeError);
}

}  // namespace
}  // namespace zelk_memory::utils::metadata
