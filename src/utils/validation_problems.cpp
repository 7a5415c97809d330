/*
 * Gathers per-field problems and, when any exist, throws one ValidationError listing them all.
 */
#include "utils/detail/validation_problems.hpp"

#include <zelk/errors.hpp>

namespace zelk_memory::utils::detail {

void ValidationProblems::add(std::string field, std::string_view problem) {
  lines_.push_back(std::move(field) + "\n  " + std::string(problem));
}

void ValidationProblems::raise_if_any() const {
  if (lines_.empty()) return;
  // Two problems give "2 validation errors for " plus the record name, then each field line with
  // its problem indented two spaces below.
  std::string message = std::to_string(lines_.size()) +
                        (lines_.size() == 1 ? " validation error for " : " validation errors for ") +
                        std::string(record_);
  for (const std::string& line : lines_) message += "\n" + line;
  throw zelk::ValidationError(message);
}

}  // namespace zelk_memory::utils::detail
