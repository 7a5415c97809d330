/*
 * Tests for the dedupe's merge rules, called directly on hand-built chunks. The rules pick a
 * canonical row by importance, then recency, then content length, then id. Recency is read from
 * updated_at, falling back to created_at. Caller metadata keys whose values differ mark a
 * conflict. Merged text is built with the canonical first and case-folded repeats removed. A
 * helper takes the top score, and another normalises identity text. Most tests run a named case
 * table and put the case name on each failed expectation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>
#include "dedupe/semantic/merge_rules.hpp"

namespace zelk_memory::dedupe::semantic {
namespace {

using zelk::Json;
using zelk_core::Chunk;

Chunk chunk(std::string id, std::string content, Json metadata = Json::object()) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata)};
}

TEST(DedupeCanonicalSelection, RanksImportanceThenRecencyThenLengthThenId) {
  struct Case {
    const char* name;
    std::vector<Chunk> group;
    std::string canonical;
  };
  // " Yes " still marks importance once trimmed, but the number 1 does not. A row with any
  // readable time beats a longer row with none, and retrieved_at never counts. Length is counted
  // in code points, so "ééé" is 3 and loses to "abcd" at 4.
  for (const Case& c : std::vector<Case>{
           {"important beats newer",
            {chunk("a", "x", {{"updated_at", "2025-05-01"}}),
             chunk("b", "x", {{"is_important", " Yes "}, {"updated_at", "2020-01-01"}})},
            "b"},
           {"numbers do not mark importance",
            {chunk("a", "x", {{"updated_at", "2025-05-01"}}), chunk("b", "x", {{"is_important", 1}})},
            "a"},
           {"newer update wins, creation ignored when update reads",
            {chunk("a", "x", {{"updated_at", "2025-01-01"}, {"created_at", "2025-09-01"}}),
             chunk("b", "x", {{"updated_at", "2025-02-01"}})},
            "b"},
           {"unreadable update falls back to creation",
            {chunk("a", "x", {{"updated_at", "later"}, {"created_at", "2025-03-01"}}),
             chunk("b", "x", {{"updated_at", "2025-02-01"}})},
            "a"},
           {"retrieval never ranks",
            {chunk("a", "x", {{"created_at", "2025-01-01"}}),
             chunk("b", "x", {{"created_at", "2024-01-01"}, {"retrieved_at", "2026-01-01"}})},
            "a"},
           {"any readable time beats none", {chunk("a", "xxxxxx"), chunk("b", "x", {{"created_at", "1990-01-01"}})}, "b"},
           {"longer content in code points", {chunk("a", "ééé"), chunk("b", "abcd"), chunk("c", "abcde")}, "c"},
           {"accents count once", {chunk("a", "éé"), chunk("b", "abc")}, "b"},
           {"greater id", {chunk("m1", "x"), chunk("m2", "x")}, "m2"},
           {"first of equals", {chunk("", "x"), chunk("", "x")}, ""},
       }) {
    const Chunk& canonical = _select_canonical_memory(c.group);
    EXPECT_EQ(canonical.id, c.canonical) << c.name;
    // The result is a reference into the group itself, not a copy.
    EXPECT_TRUE(&canonical >= &c.group.front() && &canonical <= &c.group.back()) << c.name;  // a row of the group
  }
  // On a full tie the first row is chosen, checked by address.
  std::vector<Chunk> ties{chunk("", "x"), chunk("", "x")};
  EXPECT_EQ(&_select_canonical_memory(ties), &ties[0]);
}

TEST(DedupeCanonicalSelection, RecencyReadsUpdateThenCreation) {
  // Recency is seconds since the epoch, so a half second survives: 1.5. A date-only 1970-01-02
  // gives 86400.
  EXPECT_EQ(_resolve_memory_recency(chunk("a", "x", {{"updated_at", "1970-01-01T00:00:01.5Z"}})), 1.5);
  EXPECT_EQ(_resolve_memory_recency(chunk("a", "x", {{"created_at", "1970-01-02"}})), 86400.0);
  // A non-string updated_at cannot be read, and no created_at is present, so recency is infinite.
  EXPECT_TRUE(std::isinf(_resolve_memory_recency(chunk("a", "x", {{"updated_at", 5}}))));
  // The compact form without separators parses as UTC.
  EXPECT_EQ(_parse_timestamp(Json("20250101T101500")), zelk::py::DateTime(2025, 1, 1, 10, 15, 0, 0, zelk::py::UTC));
}

TEST(DedupeMetadataConflicts, OnlyCallerKeysWithDifferentValuesConflict) {
  struct Case {
    const char* name;
    Json left, right;
    std::vector<std::string> conflicts;
  };
  // source, created_at, role, hash and keys starting with kg_ are system keys. "my_kg_x" only
  // contains kg_, so it counts. A key on one side conflicts unless its value is null. 2 equals
  // 2.0. String values compare case-sensitively, and the result is sorted.
  for (const Case& c : std::vector<Case>{
           {"system and kg_ keys never conflict",
            {{"source", "u"}, {"created_at", "a"}, {"kg_node", 1}, {"hash", "h1"}},
            {{"source", "v"}, {"created_at", "b"}, {"kg_node", 2}, {"hash", "h2"}},
            {}},
           {"one-sided key conflicts", {{"topic", "food"}}, Json::object(), {"topic"}},
           {"one-sided null does not", {{"topic", nullptr}}, Json::object(), {}},
           {"integer equals real", {{"level", 2}}, {{"level", 2.0}}, {}},
           {"case counts, sorted once", {{"zeta", "A"}, {"alpha", "x"}, {"my_kg_x", 1}},
            {{"zeta", "a"}, {"alpha", "y"}}, {"alpha", "my_kg_x", "zeta"}},
           {"nested values compared as data", {{"tags", {{"a", {1, 2}}}}}, {{"tags", {{"a", {1, 2}}}}}, {}},
           {"role is a system key, user_preferences is not", {{"role", "user"}, {"user_preferences", "tea"}},
            {{"role", "assistant"}}, {"user_preferences"}},
       }) {
    const Chunk left = chunk("l", "x", c.left), right = chunk("r", "x", c.right);
    EXPECT_EQ(_find_conflicting_custom_metadata_keys(left, right), c.conflicts) << c.name;
    // Swapping the sides must give the same sorted list.
    EXPECT_EQ(_find_conflicting_custom_metadata_keys(right, left), c.conflicts) << c.name;  // symmetric
  }
}

TEST(DedupeMergedContent, CanonicalFirstRepeatsCollapsedAfterFolding) {
  struct Case {
    const char* name;
    Chunk canonical;
    std::vector<Chunk> group;
    std::string merged;
  };
  const Chunk tea = chunk("c", "Prefers tea");
  // Parts are joined with "; " after the trimmed canonical. A part is dropped when its trimmed,
  // fully case-folded form equals one already taken, so "STRASSE" matches "Straße". A substring is
  // not a repeat. Rows with the canonical's id and blank rows are skipped. When nothing usable is
  // left, the canonical's content comes back untrimmed.
  for (const Case& c : std::vector<Case>{
           {"example", tea, {chunk("x", "  prefers TEA "), tea, chunk("y", "Prefers green tea")},
            "Prefers tea; Prefers green tea"},
           {"full case folding", chunk("c", "Straße"), {chunk("x", "STRASSE"), chunk("y", "street")}, "Straße; street"},
           {"contained text stays its own part", tea, {chunk("x", "tea")}, "Prefers tea; tea"},
           {"rows with the canonical's id are left out", tea, {chunk("c", "other text")}, "Prefers tea"},
           {"blank texts skipped, canonical trimmed", chunk("c", "  Likes jazz \n"), {chunk("x", " \t ")},
            "Likes jazz"},
           {"nothing taken keeps the content", chunk("c", "   "), {chunk("x", "")}, "   "},
       }) {
    EXPECT_EQ(_build_merged_content(c.canonical, c.group), c.merged) << c.name;
  }
}

TEST(DedupeScores, MaxScoreAndTextNormalisation) {
  // An empty score list has no maximum.
  EXPECT_EQ(_max_score({}), std::nullopt);
  EXPECT_EQ(_max_score({0.7, 0.91, 0.8}), 0.91);
  // Identity text is trimmed. Blank strings, numbers and null give no value.
  EXPECT_EQ(_normalize_text(Json(" a1 ")), "a1");
  EXPECT_EQ(_normalize_text(Json("  ")), std::nullopt);
  EXPECT_EQ(_normalize_text(Json(5)), std::nullopt);
  EXPECT_EQ(_normalize_text(Json()), std::nullopt);
}

}  // namespace
}  // namespace zelk_memory::dedupe::semantic
