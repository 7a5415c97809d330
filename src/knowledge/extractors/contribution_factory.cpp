#include "knowledge/extractors/contribution_factory.hpp"

#include <zelk/errors.hpp>
#include <zelk/py/text.hpp>
#include "knowledge/constants.hpp"

namespace zelk_memory::knowledge::extractors {

models::GraphContribution GraphContributionFactory::build(ContributionBuildArgs args) {
  std::string source_id = zelk::py::strip(args.source_id);
  if (source_id.empty()) throw zelk::ValueError("source_id must be a non-empty string");
  zelk::Json metadata = zelk::Json::object();
  if (args.metadata && args.metadata->is_object()) metadata = *args.metadata;
  for (const auto& [key, value] : args.payload.metadata().items()) metadata[key] = value;
  metadata[std::string(KG_SOURCE_ID_METADATA_KEY)] = source_id;
  metadata[std::string(KG_FACTS_METADATA_KEY)] = args.payload.facts();
  // Nodes and edges are values: the copies share nothing with the payload.
  return models::GraphContribution({.source_id = source_id,
                                    .user_id = args.user_id,
                                    .agent_id = args.agent_id,
                                    .nodes = args.payload.nodes(),
                                    .edges = args.payload.edges(),
                                    .facts = args.payload.facts(),
                                    .metadata = std::move(metadata)});
}

}  // namespace zelk_memory::knowledge::extractors
