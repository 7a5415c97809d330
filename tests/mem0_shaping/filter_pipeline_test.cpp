// The time window, the predicates attached to a base tree, and the builder that runs both.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <zelk/errors.hpp>
#include "clients/mem0/core/mem0_filter_builder.hpp"
#include "clients/mem0/core/mem0_filter_enhancer.hpp"
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/time_zone_guard.hpp>

namespace zelk_memory::clients::mem0::core {
namespace {

using enums::MemoryScope;
using zelk::Json;

// Shared tail of every format refusal: each message opens a quote, the refused text follows, and
// this string closes it, so "Invalid start_time format: '" + "yesterday" + EXPECTED is the whole
// message.
const std::string EXPECTED = "'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";

// Each test gets a fresh enhancer and builder. zone_ is declared first, so the local zone is set
// before they are built and restored only after they are destroyed.
class FilterPipeline : public ::testing::Test {
 protected:
  zelk::testing::TimeZoneGuard zone_{"UTC-7"};  // +07:00
  Mem0FilterEnhancer enhancer_;
  Mem0FilterBuilder builder_;
};

// Json::parse("null") gives a JSON null, so a "null" row passes a present optional holding null,
// which is a different input from std::nullopt.
std::optional<Json> maybe_parsed(const char* text) { return Json::parse(text); }

TEST_F(FilterPipeline, TimeRangeAcceptsAndNormalisesBounds) {
  struct Case {
    const char* metadata;
    std::optional<std::string> start, end;
  };
  // Under +07:00 a date-only start is local midnight, 00:00 minus 7 h = 2024-12-31T17:00:00Z, and
  // a date-only end is 23:59:59 local = 16:59:59Z. Padding is trimmed, a time given to the minute
  // gets :00 seconds, and an explicit offset or Z is converted. Missing, null or unrelated keys
  // give no bound.
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt},
      {R"({"topic":"tea"})", std::nullopt, std::nullopt},
      {R"({"start_time":null})", std::nullopt, std::nullopt},
      // A date-only end bound is the last second of that local day.
      {R"({"start_time":"2025-01-01","end_time":"2025-01-01"})", "2024-12-31T17:00:00Z",
       "2025-01-01T16:59:59Z"},
      {R"({"start_time":"2025-01-01 10:00:00","end_time":" 2025-01-01 10:00:00 "})", "2025-01-01T03:00:00Z",
       "2025-01-01T03:00:00Z"},
      {R"({"start_time":"2025-01-01T10:00:00+07:00"})", "2025-01-01T03:00:00Z", std::nullopt},
      {R"({"start_time":"2025-01-01T10:00:00Z"})", "2025-01-01T10:00:00Z", std::nullopt},
      {R"({"end_time":"2025-01-01 10:30"})", std::nullopt, "2025-01-01T03:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    zelk::testing::LogCapture cap;
    auto [start, end] = enhancer_.extract_time_range(maybe_parsed(c.metadata));
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    // Only refusals warn, so accepted input, including null and absent keys, must log nothing at
    // WARNING.
    EXPECT_TRUE(cap.messages("WARNING").empty());
  }
}

// Every refusal is logged as a WARNING with the exact text and then thrown as a ValueError
// carrying the same text.
TEST_F(FilterPipeline, TimeRangeRefusalsAreLoggedThenRaised) {
  struct Case {
    const char* metadata;
    std::string message;
  };
  // A non-string value such as 5 is quoted as text, and a date that cannot exist is refused. An
  // inverted window names both inputs and their UTC forms: 2025-02-01 starts at
  // 2025-01-31T17:00:00Z, which is past the end 2025-01-01T16:59:59Z.
  const Case cases[] = {
      {R"({"start_time":""})", "Invalid start_time format: '" + EXPECTED},
      {R"({"start_time":"   "})", "Invalid start_time format: '   " + EXPECTED},
      {R"({"start_time":5})", "Invalid start_time format: '5" + EXPECTED},
      {R"({"start_time":"yesterday"})", "Invalid start_time format: 'yesterday" + EXPECTED},
      // A fixed shape that does not parse is not retried as ISO-8601.
      {R"({"end_time":"2025-02-30"})", "Invalid end_time format: '2025-02-30" + EXPECTED},
      // The start is refused before the end is looked at.
      {R"({"start_time":"bad","end_time":"worse"})", "Invalid start_time format: 'bad" + EXPECTED},
      {R"({"start_time":"2025-02-01","end_time":"2025-01-01"})",
       "start_time '2025-02-01' (2025-01-31T17:00:00Z) cannot be greater than end_time '2025-01-01' "
       "(2025-01-01T16:59:59Z). Time range would be invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    zelk::testing::LogCapture cap;
    try {
      (void)enhancer_.extract_time_range(maybe_parsed(c.metadata));
      // ADD_FAILURE rather than an assertion, so a case that does not throw still lets the
      // remaining cases run.
      ADD_FAILURE() << "no error";
    } catch (const zelk::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    // This is checked after the catch, so the warning must have been written before the throw.
    EXPECT_TRUE(cap.contains("WARNING", c.message));
    // The last record, the refusal itself, comes from the enhancer's own logger name.
    EXPECT_EQ(cap.records().back().logger, "Mem0FilterEnhancer");
  }
}

// An absent or empty base yields null whatever else is given. Otherwise each item is appended to
// the root AND list in this order: metadata entries, app_id, keywords, time window. An OR root is
// first wrapped as the only member of a new AND list.
TEST_F(FilterPipeline, EnhanceAttachesPredicatesInOrder) {
  struct Case {
    const char* name;
    const char* base;
    const char* metadata;
    std::optional<std::string> app_id;
    const char* keywords;
    std::optional<std::string> start, end;
    const char* expected;
  };
  const char* AND_BASE = R"({"AND":[{"user_id":"u"}]})";
  const char* OR_BASE = R"({"OR":[{"agent_id":"u"},{"user_id":"u"}]})";
  // The UTC forms of 2025-01-01 as start and end under +07:00. The window reaches enhance_filters
  // only through these arguments; start_time and end_time inside metadata are neither parsed nor
  // attached.
  const std::string S = "2024-12-31T17:00:00Z", E = "2025-01-01T16:59:59Z";
  // Keyword text keeps its spaces and becomes icontains unless it is blank. A keyword list becomes
  // "in" over its non-blank elements as text: 0 as "0", false as "False", nulls dropped and
  // duplicates kept. A number adds nothing, and when nothing is added an OR root stays unwrapped.
  const Case cases[] = {
      {"absent base", "null", R"({"a":1})", "app", R"("tea")", S, E, "null"},
      {"empty base", "{}", R"({"a":1})", "app", R"("tea")", S, E, "null"},
      {"nothing to attach", AND_BASE, "null", std::nullopt, "null", std::nullopt, std::nullopt, AND_BASE},
      {"metadata values keep their types, in order", AND_BASE, R"({"a":1,"b":[2,"x"],"c":null})",
       std::nullopt, "null", std::nullopt, std::nullopt,
       R"({"AND":[{"user_id":"u"},{"metadata":{"a":1}},{"metadata":{"b":[2,"x"]}},{"metadata":{"c":null}}]})"},
      {"time keys only: OR root left unwrapped", OR_BASE, R"({"start_time":"x","end_time":"y"})",
       std::nullopt, "null", std::nullopt, std::nullopt, OR_BASE},
      {"OR root wrapped once", OR_BASE, "null", "app7", "null", std::nullopt, std::nullopt,
       R"({"AND":[{"OR":[{"agent_id":"u"},{"user_id":"u"}]},{"app_id":"app7"}]})"},
      {"empty app_id is not given", AND_BASE, "null", "", "null", std::nullopt, std::nullopt, AND_BASE},
      {"keyword text kept untrimmed", AND_BASE, "null", std::nullopt, R"(" tea ")", std::nullopt,
       std::nullopt, R"({"AND":[{"user_id":"u"},{"keywords":{"icontains":" tea "}}]})"},
      {"blank keyword text", OR_BASE, "null", std::nullopt, R"("  ")", std::nullopt, std::nullopt, OR_BASE},
      {"keyword list keeps non-blank elements as text", AND_BASE, "null", std::nullopt,
       R"([" ", null, "a", 0, false, "a"])", std::nullopt, std::nullopt,
       R"({"AND":[{"user_id":"u"},{"keywords":{"in":["a","0","False","a"]}}]})"},
      {"keyword list of blanks: no predicate, no wrap", OR_BASE, "null", std::nullopt, R"(["  ", null])",
       std::nullopt, std::nullopt, OR_BASE},
      {"keyword number", AND_BASE, "null", std::nullopt, "5", std::nullopt, std::nullopt, AND_BASE},
      {"start only", AND_BASE, "null", std::nullopt, "null", S, std::nullopt,
       R"({"AND":[{"user_id":"u"},{"OR":[{"created_at":{"gte":"2024-12-31T17:00:00Z"}},
                                          {"updated_at":{"gte":"2024-12-31T17:00:00Z"}}]}]})"},
      {"end only", AND_BASE, "null", std::nullopt, "null", std::nullopt, E,
       R"({"AND":[{"user_id":"u"},{"OR":[{"created_at":{"lte":"2025-01-01T16:59:59Z"}},
                                          {"updated_at":{"lte":"2025-01-01T16:59:59Z"}}]}]})"},
      {"both bounds", AND_BASE, "null", std::nullopt, "null", S, E,
       R"({"AND":[{"user_id":"u"},{"OR":[
            {"AND":[{"created_at":{"gte":"2024-12-31T17:00:00Z"}},{"created_at":{"lte":"2025-01-01T16:59:59Z"}}]},
            {"AND":[{"updated_at":{"gte":"2024-12-31T17:00:00Z"}},{"updated_at":{"lte":"2025-01-01T16:59:59Z"}}]}]}]})"},
      {"everything: metadata, app_id, keywords, time", OR_BASE,
       R"({"topic":"travel","start_time":"2025-01-01"})", "app7", R"("tea")", S, std::nullopt,
       R"({"AND":[{"OR":[{"agent_id":"u"},{"user_id":"u"}]},{"metadata":{"topic":"travel"}},{"app_id":"app7"},
                  {"keywords":{"icontains":"tea"}},
                  {"OR":[{"created_at":{"gte":"2024-12-31T17:00:00Z"}},{"updated_at":{"gte":"2024-12-31T17:00:00Z"}}]}]})"},
      {"root with both keys counts as AND", R"({"AND":[{"user_id":"u"}],"OR":[{"agent_id":"u"}]})", "null",
       "app", "null", std::nullopt, std::nullopt,
       R"({"AND":[{"user_id":"u"},{"app_id":"app"}],"OR":[{"agent_id":"u"}]})"},
      {"root with neither key, nothing to attach", R"({"XOR":[]})", "null", std::nullopt, "null",
       std::nullopt, std::nullopt, R"({"XOR":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = enhancer_.enhance_filters(maybe_parsed(c.base), maybe_parsed(c.metadata), c.app_id,
                                          maybe_parsed(c.keywords), c.start, c.end);
    // value_or(Json()) turns an absent tree into JSON null, so it compares equal to the "null"
    // expectation.
    EXPECT_EQ(tree.value_or(Json()), Json::parse(c.expected));
  }
}

// The same root passes unchanged when nothing is attached, as the last table case shows. Only once
// app_id must be appended does the lack of both AND and OR raise KeyError.
TEST_F(FilterPipeline, EnhanceRefusesARootWithoutOperatorOnceSomethingIsAttached) {
  EXPECT_THROW((void)enhancer_.enhance_filters(maybe_parsed(R"({"XOR":[]})"), std::nullopt, "app"), zelk::KeyError);
}

// Without a base tree the builder returns nothing before it reads the metadata. That happens with
// a blank user and no agent, with empty scopes and with absent scopes. The impossible date
// therefore neither warns nor throws until a USER scope gives it a base.
TEST_F(FilterPipeline, BuilderSkipsTheMetadataWithoutABaseTree) {
  const auto bad_window = maybe_parsed(R"({"start_time":"2025-02-30"})");
  zelk::testing::LogCapture cap;
  EXPECT_EQ(builder_.build_search_filters(" ", std::nullopt, BOTH_SCOPES_SET, bad_window), std::nullopt);
  EXPECT_EQ(builder_.build_search_filters("u", "a", ScopeSet{}, bad_window), std::nullopt);
  EXPECT_EQ(builder_.build_search_filters("u", "a", std::nullopt, bad_window), std::nullopt);
  // The absence of any log record shows the window was never parsed in the three calls above.
  EXPECT_TRUE(cap.records().empty());
  EXPECT_THROW((void)builder_.build_search_filters("u", "a", ScopeSet{MemoryScope::USER}, bad_window),
               zelk::ValueError);
}

// The user id is trimmed before the strategy runs. The builder turns start_time and end_time into
// bounds, here ending 2025-01-02T16:59:59Z; only topic is attached as metadata, and the blank
// keyword is dropped.
TEST_F(FilterPipeline, BuilderRunsStrategyTimeRangeAndEnhancer) {
  EXPECT_EQ(builder_.build_search_filters(" u ", std::nullopt, ScopeSet{MemoryScope::USER}),
            maybe_parsed(R"({"AND":[{"user_id":"u"}]})"));

  auto tree = builder_.build_search_filters(
      "u", "a", BOTH_SCOPES_SET, maybe_parsed(R"({"start_time":"2025-01-01","end_time":"2025-01-02","topic":"tea"})"),
      "app7", maybe_parsed(R"(["green","  "])"));
  EXPECT_EQ(tree, maybe_parsed(R"({"AND":[
      {"OR":[{"AND":[{"user_id":"u"},{"metadata":{"source":"u"}},{"metadata":{"target":"a"}}]},
             {"AND":[{"user_id":"a"},{"agent_id":"u"},{"metadata":{"source":"a"}},{"metadata":{"target":"u"}}]}]},
      {"metadata":{"topic":"tea"}},
      {"app_id":"app7"},
      {"keywords":{"in":["green"]}},
      {"OR":[{"AND":[{"created_at":{"gte":"2024-12-31T17:00:00Z"}},{"created_at":{"lte":"2025-01-02T16:59:59Z"}}]},
             {"AND":[{"updated_at":{"gte":"2024-12-31T17:00:00Z"}},{"updated_at":{"lte":"2025-01-02T16:59:59Z"}}]}]}]})"));

  // The builder's own extract_time_range returns an empty TimeRange for absent metadata, and
  // converts local 07:00 under +07:00 to 00:00Z.
  EXPECT_EQ(builder_.extract_time_range(std::nullopt), TimeRange{});
  EXPECT_EQ(builder_.extract_time_range(maybe_parsed(R"({"start_time":"2025-01-01 07:00"})")),
            TimeRange("2025-01-01T00:00:00Z", std::nullopt));
}

}  // namespace
}  // namespace zelk_memory::clients::mem0::core
