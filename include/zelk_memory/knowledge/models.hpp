#pragma once
// The knowledge records: ExtractedGraphPayload, GraphContribution, KnowledgeFact, KnowledgeSeed
// (and KnowledgeDeleteTarget, which callers take from models/schema.hpp).
#include <zelk_memory/knowledge/models/schema.hpp>
