#pragma once
// The knowledge graph layer's public surface: its three contracts and four records. The graph
// store client, extraction and retrieval are reached through their own packages.
#include "knowledge/contracts.hpp"
#include "knowledge/models.hpp"

namespace zelk_memory::knowledge {

using contracts::BaseKnowledgeClient;
using contracts::BaseKnowledgeSeedResolver;
using contracts::BaseTextToGraphExtractor;
using models::ExtractedGraphPayload;
using models::GraphContribution;
using models::KnowledgeFact;
using models::KnowledgeSeed;

}  // namespace zelk_memory::knowledge
