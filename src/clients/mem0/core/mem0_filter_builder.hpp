#pragma once
// The one call through which the Mem0 clients build the filter tree of a search or listing:
// base tree from identifiers and scopes, then the time window, metadata, application and
// keyword predicates.
#include <optional>
#include <string>

#include <zelk/json.hpp>
#include "clients/mem0/core/mem0_filter_enhancer.hpp"
#include "clients/mem0/core/mem0_filter_strategy.hpp"

namespace zelk_memory::clients::mem0::core {

class Mem0FilterBuilder {
 public:
  Mem0FilterBuilder();

  // The finished tree, or nothing when the identifiers and scopes give no base tree (the
  // metadata is not examined then). A malformed or inverted time window in `metadata`
  // throws zelk::ValueError (after the enhancer's warning).
  std::optional<FilterDict> build_search_filters(
      const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
      const std::optional<ScopeSet>& scopes, const std::optional<zelk::Json>& metadata = std::nullopt,
      const std::optional<std::string>& app_id = std::nullopt,
      const std::optional<zelk::Json>& keywords = std::nullopt) const;

  // The (start, end) UTC bounds of the metadata's time window, as
  // Mem0FilterEnhancer::extract_time_range answers them.
  TimeRange extract_time_range(const std::optional<zelk::Json>& metadata) const;

 private:
  Mem0FilterStrategy strategy_;
  Mem0FilterEnhancer enhancer_;
};

}  // namespace zelk_memory::clients::mem0::core
