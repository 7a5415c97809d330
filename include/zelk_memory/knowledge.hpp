#pragma once
// The knowledge graph layer's public surface: its three contracts and four records. The graph
// store client, extraction and retrieval are reached through their own packages.
#include <zelk_memory/knowledge/contracts.hpp>
#include <zelk_memory/knowledge/models.hpp>

namespace zelk_memory::knowledge {

using contracts::BaseKnowledgeClient;
using contracts::BaseKnowledgeSeedResolver;
using contracts::BaseTextToGraphExtractor;
using models::ExtractedGraphPayload;
using models::GraphContribution;
using models::KnowledgeFact;
using models::KnowledgeSeed;

}  // namespace zelk_memory::knowledge
