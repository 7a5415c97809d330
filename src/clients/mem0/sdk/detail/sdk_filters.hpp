#pragma once
// Internal to the in-process client: the engine form of the library's filter trees and the
// shaping of an engine read to the read contract the engine publishes.
//
// The library's trees keep caller metadata inside "metadata" wrappers; the engine and its
// vector store take the same tree with those wrappers dissolved into their clauses. Engine
// generations differ in their reads: older ones take the scope identifiers as top-level named
// arguments beside the filters, newer ones only at the root of the filters; the count is
// "top_k" or "limit". Every read is shaped after the contract the engine answers at that read.
#include <array>
#include <optional>
#include <string_view>

#include <zelk/json.hpp>
#include <zelk/mem0/memory/options.hpp>
#include "clients/mem0/port.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

// Deepest node level flattening accepts; the root is level 0.
inline constexpr int MAX_SDK_FILTER_TREE_DEPTH = 64;
inline constexpr std::array<std::string_view, 3> SDK_SCOPE_ID_KEYS{"user_id", "agent_id", "run_id"};
inline constexpr std::string_view SDK_READ_COUNT_PARAM_TOP_K = "top_k";
inline constexpr std::string_view SDK_READ_COUNT_PARAM_LIMIT = "limit";

using ReadContract = zelk::mem0::ReadContract;

// ---- flattening ----

// A node of a filter tree: a map.
using FilterMap = zelk::Json::object_t;

// The node with every "metadata" map dissolved into the node holding it (later entries win a
// key clash, keeping the first position) and every map under an "AND"/"OR"/"NOT" list
// flattened in turn. Any other entry is copied unchanged. The input is not modified.
// zelk::ValueError "Filter tree exceeds maximum nesting depth (64); ..." for a node deeper
// than MAX_SDK_FILTER_TREE_DEPTH.
FilterMap _to_sdk_filters_impl(const FilterMap& filters, int depth);

// Whether some map anywhere in the tree holds "user_id", "agent_id" or "run_id" with a
// non-empty value (in any position, also under "NOT" or inside "metadata"). Never throws.
bool _filter_tree_contains_scope_ids(const zelk::Json& filters);

// ---- read contracts ----

// True exactly when the read takes its identity in the filters and not beside them.
bool _sdk_read_contract_uses_filters_only(ReadContract contract);
// "top_k" for a filters-only read, else "limit" (also when the contract cannot be read).
std::string_view _sdk_result_count_param_name(ReadContract contract);

// The filter map with the scope identifiers `ids` ("user_id", then "agent_id") at its root. An
// "AND" list loses the items that only repeat one identifier (and disappears when nothing else
// remains); the payload's other entries follow, winning a key clash in the identifier's
// position. Without an "AND" list: the identifiers overlaid with the whole payload.
zelk::Json _filters_with_root_scope_ids(const FilterMap& filters_payload, const Identity& ids);
zelk::Json _remaining_and_items_without_root_scope_ids(const zelk::Json& and_items, const FilterMap& sdk_ids);
// A map of exactly one entry whose key is an identifier of `sdk_ids` with an equal value.
bool _is_redundant_root_scope_item(const zelk::Json& item, const FilterMap& sdk_ids);
FilterMap _filters_without_and_branch(const FilterMap& filters_payload);

// The rows of an engine read answer: a map's "results" value as it is (an empty list when
// absent); any other non-empty value itself; an empty list for an empty value.
zelk::Json _sdk_memory_api_result_items(const zelk::Json& result);
// The same, taking the rows out of the answer.
zelk::Json _sdk_memory_api_result_items(zelk::Json&& result);

}  // namespace zelk_memory::clients::mem0::sdk::detail
