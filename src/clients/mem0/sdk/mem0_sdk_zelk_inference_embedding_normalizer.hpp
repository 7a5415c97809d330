#pragma once
// Reduces what an EM invoker answers for one input to the one vector the engine's embedder
// contract expects: a plain list, an array-like value (`tolist()`), a wrapper carrying the
// vector in a field ("embedding", "vector", "embeddings", "vectors", probed in that order), or
// a one-item list of vectors. Several vectors raise zelk::ValueError "EM invoker returned
// multiple vectors; Mem0 embedder expects a single vector"; anything else zelk::TypeError
// "Unsupported embedding output type: <type>".
#include <array>
#include <string_view>
#include <vector>

#include <zelk/value.hpp>

namespace zelk_memory::clients::mem0::sdk {

std::vector<double> normalize_single_embedding_output(const zelk::Value& value);

namespace detail {

inline constexpr std::array<std::string_view, 4> VECTOR_ATTRIBUTE_CANDIDATES = {"embedding", "vector", "embeddings",
                                                                              "vectors"};

zelk::Value extract_embedding_candidate(const zelk::Value& value);
bool is_scalar_vector(const zelk::Value& value);
// TypeError "Unsupported embedding vector type: <type>" for a value that is neither a list nor
// array-like; an element that is no number raises TypeError (ValueError for a text that does
// not spell one).
std::vector<double> to_float_vector(const zelk::Value& value);

}  // namespace detail

}  // namespace zelk_memory::clients::mem0::sdk
