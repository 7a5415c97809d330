#include "dedupe/semantic/merge_rules.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include <zelk/json.hpp>
#include <zelk/py/text.hpp>
#include <zelk_core/chunk.hpp>
#include "memory_maintenance/retention_utils.hpp"
#include "utils/memory_partition.hpp"

namespace zelk_memory::dedupe::semantic {

namespace {

std::size_t code_point_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_system_key(std::string_view key) {
  for (const auto system : detail::SYSTEM_METADATA_KEYS) {
    if (key == system) return true;
  }
  for (const auto prefix : detail::SYSTEM_METADATA_PREFIXES) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool _chunk_is_important(const zelk_core::Chunk& chunk) {
  return utils::memory_partition::is_important_memory(chunk.metadata);
}

std::optional<zelk::py::DateTime> _parse_timestamp(const zelk::Json& value) {
  // One reading of stored times for ranking and for retention.
  return memory_maintenance::_parse_utc_timestamp(value);
}

double _resolve_memory_recency(const zelk_core::Chunk& chunk) {
  if (chunk.metadata.is_object()) {
    for (const char* key : {"updated_at", "created_at"}) {
      const auto it = chunk.metadata.find(key);
      if (it == chunk.metadata.end()) continue;
      if (const auto instant = _parse_timestamp(*it)) return static_cast<double>(instant->timestamp_us()) / 1e6;
    }
  }
  return -std::numeric_limits<double>::infinity();
}

const zelk_core::Chunk& _select_canonical_memory(const std::vector<zelk_core::Chunk>& group) {
  const auto key = [](const zelk_core::Chunk& chunk) {
    return std::make_tuple(_chunk_is_important(chunk), _resolve_memory_recency(chunk),
                           code_point_count(chunk.content), std::string_view(chunk.id));
  };
  const zelk_core::Chunk* best = &group.front();
  auto best_key = key(*best);
  for (const auto& chunk : group) {
    auto candidate_key = key(chunk);
    if (candidate_key > best_key) {  // strictly greater: the first of equal rows stays
      best = &chunk;
      best_key = candidate_key;
    }
  }
  return *best;
}

zelk::Json _extract_custom_metadata(const zelk_core::Chunk& chunk) {
  zelk::Json custom = zelk::Json::object();
  if (!chunk.metadata.is_object()) return custom;
  for (const auto& [key, value] : chunk.metadata.items()) {
    if (!is_system_key(key)) custom[key] = value;
  }
  return custom;
}

std::vector<std::string> _find_conflicting_custom_metadata_keys(const zelk_core::Chunk& left,
                                                                const zelk_core::Chunk& right) {
  const zelk::Json left_custom = _extract_custom_metadata(left);
  const zelk::Json right_custom = _extract_custom_metadata(right);
  std::set<std::string> keys;
  for (const auto& [key, value] : left_custom.items()) keys.insert(key);
  for (const auto& [key, value] : right_custom.items()) keys.insert(key);
  const zelk::Json null;
  std::vector<std::string> conflicts;
  for (const auto& key : keys) {
    const auto l = left_custom.find(key);
    const auto r = right_custom.find(key);
    // nlohmann compares numbers by value across integer and real kinds.
    if ((l == left_custom.end() ? null : *l) != (r == right_custom.end() ? null : *r)) conflicts.push_back(key);
  }
  return conflicts;  // std::set order: ascending by bytes, i.e. by code point
}

std::string _build_merged_content(const zelk_core::Chunk& canonical, const std::vector<zelk_core::Chunk>& group) {
  std::vector<const zelk_core::Chunk*> ordered{&canonical};
  for (const auto& chunk : group) {
    if (chunk.id != canonical.id) ordered.push_back(&chunk);
  }
  std::set<std::string> seen;
  std::string merged;
  bool taken = false;
  for (const auto* chunk : ordered) {
    std::string text = zelk::py::strip(chunk->content);
    if (text.empty() || !seen.insert(zelk::py::casefold(text)).second) continue;
    if (taken) merged += "; ";
    merged += text;
    taken = true;
  }
  return taken ? merged : canonical.content;
}

std::optional<double> _max_score(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  return *std::max_element(values.begin(), values.end());
}

std::optional<std::string> _normalize_text(const zelk::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = zelk::py::strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace zelk_memory::dedupe::semantic
