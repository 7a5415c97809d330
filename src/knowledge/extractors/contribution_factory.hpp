#pragma once
// One graph contribution from one extraction and its source: caller metadata, then the
// extraction's metadata over it, then "kg_source_id" and "kg_facts" written by the factory.
#include <optional>
#include <string>

#include <zelk/json.hpp>
#include "knowledge/models/schema.hpp"

namespace zelk_memory::knowledge::extractors {

struct ContributionBuildArgs {
  std::string source_id;  // trimmed; blank is refused
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  models::ExtractedGraphPayload payload;
  std::optional<zelk::Json> metadata;  // a map, or none
};

class GraphContributionFactory {
 public:
  // zelk::ValueError "source_id must be a non-empty string" for a blank source id.
  static models::GraphContribution build(ContributionBuildArgs args);
};

}  // namespace zelk_memory::knowledge::extractors
