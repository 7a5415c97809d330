#pragma once
// The knowledge records: ExtractedGraphPayload, GraphContribution, KnowledgeFact, KnowledgeSeed
// (and KnowledgeDeleteTarget, which callers take from models/schema.hpp).
#include "knowledge/models/schema.hpp"
