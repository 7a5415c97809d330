#include "schema.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>

namespace zelk_memory::schema {
namespace {

using zelk::Json;

const Json FILTERS = Json::parse(R"({"AND":[{"user_id":"u1"}]})");

TEST(SchemaTest, DumpHoldsEveryFieldInOrderWithAbsentValuesAsNull) {
  const SearchParams search({.query = "tea", .version = "v2", .filters = FILTERS});
  EXPECT_EQ(search.model_dump().dump(),
            R"({"query":"tea","version":"v2","top_k":null,"threshold":null,)"
            R"("filters":{"AND":[{"user_id":"u1"}]},"rerank":false})");

  const GetMemoryParams page({.filters = Json::object(), .version = "v2"});
  EXPECT_EQ(page.model_dump().dump(),
            R"({"page":null,"page_size":null,"filters":{},"version":"v2"})");
}

TEST(SchemaTest, ValuesPassUnchangedWithoutRangeChecks) {
  const SearchParams search({.query = "",
                             .version = "v2",
                             .top_k = 0,
                             .threshold = 1.5,
                             .filters = FILTERS,
                             .rerank = true});
  EXPECT_EQ(search.model_dump(), Json({{"query", ""},
                                       {"version", "v2"},
                                       {"top_k", 0},
                                       {"threshold", 1.5},
                                       {"filters", FILTERS},
                                       {"rerank", true}}));
  const GetMemoryParams page({.page = -1, .page_size = 0, .filters = FILTERS, .version = "v2"});
  EXPECT_EQ(page.page(), -1);
  EXPECT_EQ(page.model_dump()["page_size"], 0);
  // A built record is read-only: its accessors hand out nothing assignable.
  static_assert(!std::is_assignable_v<decltype(search.query()), std::string>);
}

TEST(SchemaTest, MissingOrMistypedFieldsAreNamedInOneError) {
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { SearchParams({}); },
       "3 validation errors for SearchParams\nquery\n  Field required\nversion\n  Field required\n"
       "filters\n  Field required"},
      {[] { SearchParams({.query = "tea", .version = "v2", .filters = Json::array()}); },
       "1 validation error for SearchParams\nfilters\n  Input should be a valid dictionary"},
      {[] { SearchParams({.version = "v2", .filters = FILTERS}); },
       "1 validation error for SearchParams\nquery\n  Field required"},
      {[] { GetMemoryParams({.page = 1, .filters = "user_id"}); },
       "2 validation errors for GetMemoryParams\nfilters\n  Input should be a valid dictionary\n"
       "version\n  Field required"},
  };
  for (const Case& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "built: " << c.message;
    } catch (const zelk::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace zelk_memory::schema
