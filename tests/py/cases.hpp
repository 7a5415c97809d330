#pragma once
// Table helpers shared by the py tests: rows of (got, want) and of calls that must fail.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <zelk/errors.hpp>

namespace zelk::py::testing {

struct TextCase {
  std::string got;
  std::string want;
};

struct ListCase {
  std::vector<std::string> got;
  std::vector<std::string> want;
};

inline void expect_texts(const std::vector<TextCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
}

inline void expect_lists(const std::vector<ListCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
}

struct ErrorCase {
  std::function<void()> call;
  std::string message;
};

// Each call must raise E (or a subclass) with exactly the given message.
template <class E>
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i].call();
      ADD_FAILURE() << "case #" << i << " did not throw";
    } catch (const zelk::Error& e) {
      EXPECT_NE(dynamic_cast<const E*>(&e), nullptr) << "case #" << i << " raised " << e.kind();
      EXPECT_EQ(e.message(), cases[i].message) << "case #" << i;
    }
  }
}

}  // namespace zelk::py::testing
