#pragma once
#include <vector>

namespace zelk_core {

// Cosine of the angle between two vectors, in [-1, 1]. A zero vector (or two empty ones)
// gives 0.0; vectors of different lengths raise zelk::ValueError.
double cosine_similarity(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace zelk_core
