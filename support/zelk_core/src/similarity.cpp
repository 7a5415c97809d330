#include <zelk_core/similarity.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include <zelk/errors.hpp>

namespace zelk_core {

double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) {
    throw zelk::ValueError("Vectors must have the same length, got " + std::to_string(a.size()) +
                           " and " + std::to_string(b.size()));
  }
  double dot = 0.0;
  double norm_a = 0.0;
  double norm_b = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    norm_a += a[i] * a[i];
    norm_b += b[i] * b[i];
  }
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  // Rounding can push the quotient of parallel vectors just past 1.
  double cosine = dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
  return std::clamp(cosine, -1.0, 1.0);  // keeps NaN
}

std::vector<double> cosine(const std::vector<double>& vector,
                           const std::vector<std::vector<double>>& matrix) {
  std::vector<double> scores;
  scores.reserve(matrix.size());
  for (const auto& row : matrix) scores.push_back(cosine_similarity(vector, row));
  return scores;
}

}  // namespace zelk_core
