/*
 * Exercises the static helpers of Mem0AddImportantPolicy: stamping metadata as important with the
 * current UTC time, ordering chunks important first and then newest first, refusing updates and
 * deletes of important memories, and reading a key from the nested metadata bag before the top
 * level. ManualEnvGuard pins the clock so stamps can be compared as fixed strings.
 */
#include <zelk_testing/manual_env.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zelk/py/datetime.hpp>
#include "clients/mem0/core/mem0_add_important_policy.hpp"

namespace zelk_memory::clients::mem0::core {
namespace {

using ::testing::ElementsAreArray;
using zelk::Json;
using zelk_core::Chunk;
using Policy = Mem0AddImportantPolicy;

Json parsed(const char* text) { return Json::parse(text); }

// Only the id and metadata steer ordering, so content is left empty and score absent.
Chunk named(const char* id, const char* metadata) { return Chunk{id, "", parsed(metadata), std::nullopt}; }

// Converts an ISO instant to microseconds since the epoch and then to a wall-clock time point for
// ManualEnvGuard.
std::chrono::system_clock::time_point clock_at(const char* iso) {
  return zelk::testing::wall_us(zelk::py::DateTime::fromisoformat(iso).timestamp_us());
}

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// update_important_metadata edits the object it is given and returns that same object. It
// overwrites both keys and leaves the other keys as they were. Microseconds appear in the stamp
// only when non-zero, as the whole-second clock below shows.
TEST(Mem0AddImportantPolicy, MarksInPlaceWithTheCurrentUtcTime) {
  zelk::testing::ManualEnvGuard clock(clock_at("2025-03-04T05:06:07.000123+00:00"));
  Json metadata = parsed(R"({"is_important":"x","topic":"tea","mark_important_at":"old"})");
  Json& same = Policy::update_important_metadata(metadata, true);
  EXPECT_EQ(&same, &metadata);
  EXPECT_EQ(
      metadata,
      parsed(R"({"is_important":true,"topic":"tea","mark_important_at":"2025-03-04T05:06:07.000123+00:00"})"));

  // Clearing keeps the mark key, with null.
  EXPECT_EQ(Policy::update_important_metadata(metadata, false),
            parsed(R"({"is_important":false,"topic":"tea","mark_important_at":null})"));

  Json fresh = Json::object();
  EXPECT_EQ(Policy::enrich_metadata(fresh, false), parsed(R"({"is_important":false,"mark_important_at":null})"));

  // Created after the first guard, this clock is the one the next call sees.
  zelk::testing::ManualEnvGuard whole_second(clock_at("2025-03-04T05:06:07+00:00"));
  EXPECT_EQ(Policy::enrich_metadata(fresh, true)["mark_important_at"], "2025-03-04T05:06:07+00:00");
}

// B and C both count as important, "TRUE" as well as true, and B comes first. The unimportant D
// and A follow by created_at, 2024-02 before 2024-01.
TEST(Mem0AddImportantPolicy, SortsImportantFirstThenNewestFirst) {
  const std::vector<Chunk> chunks{
      named("A", R"({"created_at":"2024-01-01T00:00:00+00:00"})"),
      named("B", R"({"is_important":true,"mark_important_at":"2024-03-01T00:00:00+00:00"})"),
      named("C", R"({"is_important":"TRUE"})"),
      named("D", R"({"created_at":"2024-02-01T00:00:00+00:00"})"),
  };
  EXPECT_THAT(ids(Policy::sort_chunks_by_importance(chunks)), ElementsAreArray({"B", "C", "D", "A"}));
}

// Only true, or "true" in any letter case, marks a chunk; 1, "yes", "1" and " true" do not. A
// nested value wins unless it is null, a created_at that is only nested is ignored, and equal
// instants keep input order. Zones compare as instants: west 05:00-05:00 is 10:00Z, naive 09:30 is
// read as 09:30Z, and east 16:00+07:00 is 09:00Z, hence west, naive, east.
TEST(Mem0AddImportantPolicy, OrderingTable) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"importance values: only true and \"true\" in any case",
       {named("one", R"({"is_important":1,"created_at":"2024-01-05"})"),
        named("yes", R"({"is_important":"yes","created_at":"2024-01-04"})"),
        named("str1", R"({"is_important":"1","created_at":"2024-01-03"})"),
        named("blank", R"({"is_important":" true","created_at":"2024-01-02"})"),
        named("false", R"({"is_important":"false","created_at":"2024-01-01"})"),
        named("True", R"({"is_important":"True"})"), named("bool", R"({"is_important":true})")},
       {"True", "bool", "one", "yes", "str1", "blank", "false"}},
      {"nested importance read first; a nested null falls back",
       {named("nested-false", R"({"is_important":"true","metadata":{"is_important":false}})"),
        named("nested-null", R"({"is_important":"true","metadata":{"is_important":null}})")},
       {"nested-null", "nested-false"}},
      {"nested mark time read first",
       {named(
            "old",
            R"({"is_important":true,"mark_important_at":"2024-01-01","metadata":{"mark_important_at":"2023-01-01"}})"),
        named("new", R"({"is_important":true,"mark_important_at":"2023-06-01"})")},
       {"new", "old"}},
      {"equal mark times keep input order",
       {named("1", R"({"is_important":true,"mark_important_at":"2024-01-01T00:00:00+00:00"})"),
        named("2", R"({"is_important":true,"mark_important_at":"2024-01-01T07:00:00+07:00"})"),
        named("3", R"({"is_important":true,"mark_important_at":"2024-01-02T00:00:00+00:00"})")},
       {"3", "1", "2"}},
      {"created_at orders by instant",
       {named("plus2", R"({"created_at":"2024-01-01T10:00:00+02:00"})"),
        named("utc", R"({"created_at":"2024-01-01T09:00:00+00:00"})")},
       {"utc", "plus2"}},
      {"unreadable or nested-only created_at is the earliest, in input order",
       {named("word", R"({"created_at":"yesterday"})"),
        named("nested", R"({"metadata":{"created_at":"2030-01-01"}})"),
        named("number", R"({"created_at":20240101})"),
        named("dated", R"({"created_at":"2000-01-01T00:00:00Z"})")},
       {"dated", "word", "nested", "number"}},
      {"a time without a zone is UTC among zoned times",
       {named("naive", R"({"created_at":"2024-01-01T09:30:00"})"),
        named("east", R"({"created_at":"2024-01-01T16:00:00+07:00"})"),
        named("west", R"({"created_at":"2024-01-01T05:00:00-05:00"})")},
       {"west", "naive", "east"}},
      {"duplicates stay", {named("x", "{}"), named("x", "{}")}, {"x", "x"}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(Policy::sort_chunks_by_importance(c.chunks)), c.order);
    // Records handed over are moved, in the same order.
    EXPECT_EQ(ids(Policy::sort_chunks_by_importance(std::vector<Chunk>(c.chunks))), c.order);
  }
}

// An important memory refuses any new content, even an empty string, and content is checked before
// metadata. Metadata given at all, even {}, is refused. Only when neither is given is the update
// allowed.
TEST(Mem0AddImportantPolicy, UpdateGuard) {
  struct Case {
    bool important;
    std::optional<std::string> new_content;
    std::optional<Json> metadata;
    bool allowed;
    std::optional<std::string> reason;
  };
  const std::string CONTENT = "Cannot update content of important memory";
  const std::string METADATA = "Cannot update metadata of important memory";
  const Case cases[] = {
      {false, "text", parsed(R"({"a":1})"), true, std::nullopt},
      {true, "", std::nullopt, false, CONTENT},
      {true, "text", parsed("{}"), false, CONTENT},
      {true, std::nullopt, parsed("{}"), false, METADATA},
      {true, std::nullopt, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [allowed, reason] = Policy::validate_update_important_memory(c.important, c.new_content, c.metadata);
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(reason, c.reason);
  }
}

// Importance is read from each memory's "metadata" field, nested bag first, so nested-True is held
// back although its top level lacks the flag. "yes" is not important, and a missing or null
// metadata field leaves the memory deletable.
TEST(Mem0AddImportantPolicy, DeleteGuardKeepsWhatIsNotImportant) {
  const std::vector<Json> memories{
      parsed(R"({"memory_id":"no-metadata","content":"c"})"),
      parsed(R"({"memory_id":"nested-True","metadata":{"metadata":{"is_important":"True"}}})"),
      parsed(R"({"memory_id":"yes","metadata":{"is_important":"yes"}})"),
      parsed(R"({"memory_id":"top-true","metadata":{"is_important":true}})"),
      parsed(R"({"memory_id":"null-metadata","metadata":null})"),
  };
  std::vector<std::string> kept;
  for (const auto& m : Policy::filter_deletable_memories(memories)) kept.push_back(m["memory_id"]);
  EXPECT_THAT(kept, ElementsAreArray({"no-metadata", "yes", "null-metadata"}));
  EXPECT_TRUE(Policy::filter_deletable_memories({}).empty());
}

// A non-null nested value wins even when it is false or empty. A nested null, a missing key, or a
// "metadata" that is not an object falls back to the top level, and a null top-level value reads
// as absent.
TEST(Mem0AddImportantPolicy, NestedFirstRead) {
  struct Case {
    const char* metadata;
    const char* expected;  // "absent" for nothing
  };
  const Case cases[] = {
      {"null", "absent"},
      {"{}", "absent"},
      {R"({"k":1,"metadata":{"k":false}})", "false"},
      {R"({"k":1,"metadata":{"k":""}})", R"("")"},
      {R"({"k":1,"metadata":{"k":null}})", "1"},
      {R"({"k":1,"metadata":{}})", "1"},
      {R"({"k":1,"metadata":"k"})", "1"},
      {R"({"k":null})", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    auto value = Policy::get_nested_metadata_from_dict(parsed(c.metadata), "k");
    if (std::string(c.expected) == "absent") {
      EXPECT_EQ(value, std::nullopt);
    } else {
      EXPECT_EQ(value, parsed(c.expected));
    }
  }
}

}  // namespace
}  // namespace zelk_memory::clients::mem0::core
