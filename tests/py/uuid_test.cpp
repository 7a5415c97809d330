/*
 * Checks that uuid4() returns lowercase canonical version-4 text with a variant nibble from 8 to
 * b, and that 64 calls give 64 distinct values.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <zelk/py/uuid.hpp>

namespace {

TEST(PyUuidTest, Uuid4HasTheCanonicalVersion4FormAndVaries) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = zelk::py::uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
