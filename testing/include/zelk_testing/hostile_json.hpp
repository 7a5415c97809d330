#pragma once
// Trees and texts that a careless caller or a hostile server may produce, built without
// recursion so that the test itself never exhausts the stack.
#include <cstddef>
#include <string>

#include <zelk/json.hpp>

namespace zelk::testing {

// `depth` nested maps, each holding the next under `key`; the innermost holds `leaf` under
// `key` (depth 1 is {key: leaf}).
zelk::Json deep_json(std::size_t depth, const std::string& key = "AND", zelk::Json leaf = "x");

// JSON text of `depth` nested lists ("[[[…]]]"), closed when `closed`.
std::string deep_json_text(std::size_t depth, bool closed = true);

}  // namespace zelk::testing
