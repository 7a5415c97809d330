#include "clients/mem0/sdk/detail/sdk_filters.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

using zelk::Json;

constexpr std::string_view METADATA_KEY = "metadata";
constexpr std::string_view AND_KEY = "AND";

bool is_logical_key(std::string_view key) { return key == "AND" || key == "OR" || key == "NOT"; }

bool is_scope_id_key(std::string_view key) {
  return std::find(SDK_SCOPE_ID_KEYS.begin(), SDK_SCOPE_ID_KEYS.end(), key) != SDK_SCOPE_ID_KEYS.end();
}

}  // namespace

FilterMap _to_sdk_filters_impl(const FilterMap& filters, int depth) {
  if (depth > MAX_SDK_FILTER_TREE_DEPTH)
    throw zelk::ValueError("Filter tree exceeds maximum nesting depth (" +
                           std::to_string(MAX_SDK_FILTER_TREE_DEPTH) +
                           "); reduce nested AND, OR, NOT, or metadata levels.");
  FilterMap result;
  for (const auto& [key, value] : filters) {
    if (is_logical_key(key) && value.is_array()) {
      Json items = Json::array();
      for (const auto& item : value)
        items.push_back(item.is_object() ? Json(_to_sdk_filters_impl(item.get_ref<const FilterMap&>(), depth + 1)) : item);
      result[key] = std::move(items);
    } else if (key == METADATA_KEY && value.is_object()) {
      // Assigning keeps an existing key's position, so a clash is won by the later entry.
      FilterMap flattened = _to_sdk_filters_impl(value.get_ref<const FilterMap&>(), depth + 1);
      for (auto& [inner_key, inner_value] : flattened) result[inner_key] = std::move(inner_value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

bool _filter_tree_contains_scope_ids(const Json& filters) {
  // Walked with an explicit stack: the tree may come from anywhere and be deep.
  std::vector<const Json*> pending{&filters};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      for (const auto& [key, value] : node->items()) {
        if (is_scope_id_key(key) && zelk::py::truthy(value)) return true;
        pending.push_back(&value);
      }
    } else if (node->is_array()) {
      for (const auto& item : *node) pending.push_back(&item);
    }
  }
  return false;
}

bool _sdk_read_contract_uses_filters_only(ReadContract contract) { return contract == ReadContract::FILTERS_ONLY; }

std::string_view _sdk_result_count_param_name(ReadContract contract) {
  return _sdk_read_contract_uses_filters_only(contract) ? SDK_READ_COUNT_PARAM_TOP_K : SDK_READ_COUNT_PARAM_LIMIT;
}

bool _is_redundant_root_scope_item(const Json& item, const FilterMap& sdk_ids) {
  if (!item.is_object() || item.size() != 1) return false;
  const auto only = item.begin();
  auto id = sdk_ids.find(only.key());
  return id != sdk_ids.end() && id->second == only.value();
}

Json _remaining_and_items_without_root_scope_ids(const Json& and_items, const FilterMap& sdk_ids) {
  Json remaining = Json::array();
  for (const auto& item : and_items)
    if (!_is_redundant_root_scope_item(item, sdk_ids)) remaining.push_back(item);
  return remaining;
}

FilterMap _filters_without_and_branch(const FilterMap& filters_payload) {
  FilterMap out;
  for (const auto& [key, value] : filters_payload)
    if (key != AND_KEY) out[key] = value;
  return out;
}

Json _filters_with_root_scope_ids(const FilterMap& filters_payload, const Identity& ids) {
  FilterMap sdk_ids;
  if (ids.user_id) sdk_ids["user_id"] = *ids.user_id;
  if (ids.agent_id) sdk_ids["agent_id"] = *ids.agent_id;
  FilterMap out = sdk_ids;
  auto and_branch = filters_payload.find(std::string(AND_KEY));
  if (and_branch == filters_payload.end() || !and_branch->second.is_array()) {
    for (const auto& [key, value] : filters_payload) out[key] = value;
    return out;
  }
  Json remaining = _remaining_and_items_without_root_scope_ids(and_branch->second, sdk_ids);
  if (!remaining.empty()) out[std::string(AND_KEY)] = std::move(remaining);
  for (auto& [key, value] : _filters_without_and_branch(filters_payload)) out[key] = std::move(value);
  return out;
}

Json _sdk_memory_api_result_items(const Json& result) {
  if (result.is_object()) {
    auto rows = result.find("results");
    return rows == result.end() ? Json::array() : *rows;
  }
  return zelk::py::truthy(result) ? result : Json::array();
}

Json _sdk_memory_api_result_items(Json&& result) {
  if (result.is_object()) {
    auto rows = result.find("results");
    return rows == result.end() ? Json::array() : std::move(*rows);
  }
  return zelk::py::truthy(result) ? std::move(result) : Json::array();
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
