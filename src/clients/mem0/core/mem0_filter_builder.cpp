#include "clients/mem0/core/mem0_filter_builder.hpp"

namespace zelk_memory::clients::mem0::core {

Mem0FilterBuilder::Mem0FilterBuilder() = default;

std::optional<FilterDict> Mem0FilterBuilder::build_search_filters(
    const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
    const std::optional<ScopeSet>& scopes, const std::optional<zelk::Json>& metadata,
    const std::optional<std::string>& app_id, const std::optional<zelk::Json>& keywords) const {
  auto base = strategy_.get_base_filters(user_id, agent_id, scopes);
  if (!base || base->empty()) return std::nullopt;
  auto [start_time, end_time] = extract_time_range(metadata);
  return enhancer_.enhance_filters(std::move(base), metadata, app_id, keywords, start_time, end_time);
}

TimeRange Mem0FilterBuilder::extract_time_range(const std::optional<zelk::Json>& metadata) const {
  return enhancer_.extract_time_range(metadata);
}

}  // namespace zelk_memory::clients::mem0::core
