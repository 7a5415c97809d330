#pragma once
// The field problems of one record, reported together as one zelk::ValidationError:
// "<n> validation error(s) for <Record>" followed by each field and its problem.
#include <string>
#include <string_view>
#include <vector>

namespace zelk_memory::utils::detail {

class ValidationProblems {
 public:
  explicit ValidationProblems(std::string_view record) : record_(record) {}

  void add(std::string field, std::string_view problem);
  void required(std::string_view field, bool present) {
    if (!present) add(std::string(field), "Field required");
  }
  void raise_if_any() const;

 private:
  std::string_view record_;
  std::vector<std::string> lines_;
};

}  // namespace zelk_memory::utils::detail
