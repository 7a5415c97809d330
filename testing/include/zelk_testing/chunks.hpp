#pragma once
// Reading memory records in end-to-end tests.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zelk_core/chunk.hpp>

namespace zelk::testing {

// The records' texts, sorted.
inline std::vector<std::string> contents_of(const std::vector<zelk_core::Chunk>& chunks) {
  std::vector<std::string> contents;
  for (const auto& c : chunks) contents.push_back(c.content);
  std::sort(contents.begin(), contents.end());
  return contents;
}

// The id of the record with this text; a test failure and "" when there is none.
inline std::string id_of(const std::vector<zelk_core::Chunk>& chunks, const std::string& content) {
  for (const auto& c : chunks)
    if (c.content == content) return c.id;
  ADD_FAILURE() << "no memory " << content;
  return "";
}

}  // namespace zelk::testing
