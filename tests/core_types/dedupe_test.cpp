/*
 * Tests dedupe_chunks and merge_and_dedupe_chunks. Each chunk is keyed by its identifier, else by
 * an h: hash of its trimmed, lower-cased content, else it has no key. Chunks with the same key
 * collapse to one record, and the survivors are sorted by descending score, with missing or NaN
 * scores counted as zero. The chunk and tags helpers mark each record with a tag in its metadata
 * and read the tags back, so each expectation names which input objects survived and in what
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include "clients/utils.hpp"

namespace zelk_memory::clients::utils {
namespace {

using zelk_core::Chunk;

Chunk chunk(std::string id, std::string content, std::optional<double> score,
            std::string tag = "") {
  // An empty tag leaves metadata without a tag key, which tags() then reports as ?.
  Chunk c{.id = std::move(id), .content = std::move(content), .score = score};
  if (!tag.empty()) c.metadata["tag"] = tag;
  return c;
}

// The tags of the records, in order: which record objects survived.
std::vector<std::string> tags(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.metadata.value("tag", "?"));
  return out;
}

TEST(DedupeTest, KeysByIdentifierElseNormalisedContent) {
  struct Case {
    Chunk chunk;
    std::optional<std::string> key;
  };
  // Cases two and three share one key: outer spaces, a tab, a no-break space and a newline are
  // trimmed and letters lower-cased before hashing. Blank content still gets an h: key, while
  // empty content with no identifier gets none.
  const std::vector<Case> cases = {
      {chunk(" M1 ", "text", 1), "id: M1 "},  // identifier taken as it is
      {chunk("", "hello", 1), "h:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {chunk("", " \tHeLLo\u00a0\n", 1), "h:aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
      {chunk("", "   ", 1), "h:da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {chunk("", "", 1), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(detail::generate_chunk_key(cases[i].chunk), cases[i].key) << "case #" << i;
  }
}

TEST(DedupeTest, FirstRecordStaysUnlessADuplicateScoresStrictlyHigher) {
  struct Case {
    std::string name;
    std::vector<Chunk> input;
    std::vector<std::string> expected;
  };
  const double nan = std::nan("");
  // Only a strictly higher score replaces the kept record; a missing score or NaN on either side
  // never does. Trace of the NaN case: a (NaN) stays over b (0.9), and c (0.3) stays over d (NaN).
  // Sorting then puts c at 0.3 ahead of a, counted as 0.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"higher later wins", {chunk("m", "x", 0.4, "a"), chunk("m", "y", 0.9, "b")}, {"b"}},
      {"lower later loses", {chunk("m", "x", 0.9, "a"), chunk("m", "y", 0.4, "b")}, {"a"}},
      {"equal keeps first", {chunk("m", "x", 0.5, "a"), chunk("m", "y", 0.5, "b")}, {"a"}},
      {"first without score stays", {chunk("m", "x", {}, "a"), chunk("m", "y", 0.9, "b")}, {"a"}},
      {"later without score loses", {chunk("m", "x", 0.2, "a"), chunk("m", "y", {}, "b")}, {"a"}},
      {"NaN neither wins nor loses",
       {chunk("m", "x", nan, "a"), chunk("m", "y", 0.9, "b"), chunk("n", "x", 0.3, "c"),
        chunk("n", "y", nan, "d")},
       {"c", "a"}},
      {"content differing in case and outer blanks merges",
       {chunk("", "Likes Tea", 0.5, "a"), chunk("", "  likes tea\n", 0.5, "b"),
        chunk("", "likes tea", 0.7, "c")},
       {"c"}},
      {"lower-casing is Unicode",
       {chunk("", "CAFÉ ÀB", 0.5, "a"), chunk("", "café àb", 0.5, "b")},
       {"a"}},
      {"inner white space differs",
       {chunk("", "likes tea", 0.5, "a"), chunk("", "likes  tea", 0.5, "b")},
       {"a", "b"}},
      {"identifier and equal content are different keys",
       {chunk("m", "likes tea", 0.5, "a"), chunk("", "likes tea", 0.5, "b")},
       {"a", "b"}},
      {"records with neither are never merged",
       {chunk("", "", 0.5, "a"), chunk("", "", 0.5, "b")},
       {"a", "b"}},
      {"blank contents collapse", {chunk("", " ", 0.1, "a"), chunk("", "\t\n", 0.1, "b")}, {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tags(dedupe_chunks(c.input)), c.expected) << c.name;
}

TEST(DedupeTest, OrdersByDescendingScoreWithMissingAsZero) {
  struct Case {
    std::string name;
    std::vector<Chunk> input;
    std::vector<std::string> expected;
  };
  // In the mixed case, scores 0.9, 0.2, missing (counted as 0) and -0.1 give the order c, a, b, d.
  const std::vector<Case> cases = {
      {"mixed",
       {chunk("a", "", 0.2, "a"), chunk("b", "", {}, "b"), chunk("c", "", 0.9, "c"),
        chunk("d", "", -0.1, "d")},
       {"c", "a", "b", "d"}},
      {"zero and missing tie in input order",
       {chunk("a", "", {}, "a"), chunk("b", "", 0.0, "b"), chunk("c", "", {}, "c")},
       {"a", "b", "c"}},
      {"NaN sorts as zero",
       {chunk("a", "", std::nan(""), "a"), chunk("b", "", -1, "b"), chunk("c", "", 1, "c"),
        chunk("d", "", {}, "d")},
       {"c", "a", "d", "b"}},
      // The replacement takes the place of the record it replaced among equal sort keys.
      {"replacement keeps first place",
       {chunk("a", "", 0.5, "a1"), chunk("b", "", 0.7, "b"), chunk("a", "", 0.7, "a2")},
       {"a2", "b"}},
  };
  for (const Case& c : cases) {
    // The sort is stable, so equal keys keep their input order, as the zero-and-missing case
    // shows.
    EXPECT_EQ(tags(dedupe_chunks(c.input)), c.expected) << c.name;
    // Records handed over are moved out, not copied: the same survivors in the same order.
    EXPECT_EQ(tags(dedupe_chunks(std::vector<Chunk>(c.input))), c.expected) << c.name;
  }
}

TEST(DedupeTest, MergeConcatenatesListsBeforeDedupe) {
  const std::vector<Chunk> a = {chunk("m", "x", 0.5, "a1"), chunk("n", "y", 0.2, "a2")};
  const std::vector<Chunk> b = {chunk("m", "x", 0.5, "b1"), chunk("o", "z", 0.5, "b2")};
  const std::vector<Chunk> none;
  // No lists, or only empty lists, give an empty result.
  EXPECT_TRUE(merge_and_dedupe_chunks({}).empty());
  EXPECT_TRUE(merge_and_dedupe_chunks({none, none}).empty());
  std::vector<Chunk> concatenated = a;
  concatenated.insert(concatenated.end(), b.begin(), b.end());
  // Merging four lists, two of them empty, must equal deduping their concatenation, so merging
  // only joins the lists in order.
  EXPECT_EQ(merge_and_dedupe_chunks({a, none, {}, b}), dedupe_chunks(concatenated));
  // b1 duplicates a1 at an equal score, so a1 stays; a1 and b2 tie at 0.5 in input order, ahead of
  // a2 at 0.2.
  EXPECT_EQ(tags(merge_and_dedupe_chunks({a, none, b})),
            (std::vector<std::string>{"a1", "b2", "a2"}));
}

TEST(DedupeTest, ContentThatIsNotUtf8ReachesTheCaller) {
  // The invalid byte in the content surfaces as UnicodeError from dedupe_chunks, so the call
  // returns no result at all.
  EXPECT_THROW(dedupe_chunks(std::vector<Chunk>{chunk("", "bad \xff", 1), chunk("", "ok", 1)}),
               zelk::UnicodeError);
}

}  // namespace
}  // namespace zelk_memory::clients::utils
