/*
 * Checks cosine_similarity on fixed vectors, including zero and empty vectors, and the batched
 * cosine over rows; vectors of unequal length throw ValueError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk_core/similarity.hpp>

namespace {

TEST(CosineSimilarityTest, KnownValues) {
  struct Case {
    std::vector<double> a, b;
    double expected;
  };
  const Case cases[] = {
      {{1, 2, 3}, {2, 4, 6}, 1.0},
      {{1, 0}, {0, 5}, 0.0},
      {{1, -1}, {-2, 2}, -1.0},
      {{1, 2, 3}, {4, 5, 6}, 32.0 / std::sqrt(14.0 * 77.0)},
      {{0, 0, 0}, {1, 2, 3}, 0.0},
      {{1, 2, 3}, {0, 0, 0}, 0.0},
      {{}, {}, 0.0},
      {{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}, 1.0},
  };
  for (const auto& c : cases) {
    double got = zelk_core::cosine_similarity(c.a, c.b);
    EXPECT_NEAR(got, c.expected, 1e-12);
    // Every result must stay within [-1, 1] despite rounding.
    EXPECT_LE(std::abs(got), 1.0);
  }
}

TEST(CosineSimilarityTest, DifferentLengthsAreRefused) {
  EXPECT_THROW(zelk_core::cosine_similarity({1, 2}, {1, 2, 3}), zelk::ValueError);
  // An empty vector against a one-element vector still counts as a length mismatch.
  EXPECT_THROW(zelk_core::cosine_similarity({}, {0}), zelk::ValueError);
}

TEST(CosineSimilarityTest, CosineScoresEachRowInOrder) {
  auto scores = zelk_core::cosine({1, 0}, {{2, 0}, {0, 3}, {-1, 0}});
  EXPECT_EQ(scores, (std::vector<double>{1.0, 0.0, -1.0}));
  EXPECT_TRUE(zelk_core::cosine({1, 0}, {}).empty());
  // One short row makes the whole call throw; the row is not simply skipped.
  EXPECT_THROW(zelk_core::cosine({1, 0}, {{1, 0}, {1}}), zelk::ValueError);
}

}  // namespace
