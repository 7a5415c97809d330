#pragma once
#include <vector>

namespace zelk_core {

// Cosine of the angle between two vectors, in [-1, 1]. A zero vector (or two empty ones)
// gives 0.0; vectors of different lengths raise zelk::ValueError.
double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);

// The cosine similarity of `vector` with each row of `matrix`, one score per row in row order;
// a row of another length raises zelk::ValueError.
std::vector<double> cosine(const std::vector<double>& vector,
                           const std::vector<std::vector<double>>& matrix);

}  // namespace zelk_core
