#pragma once
// The knowledge orchestrator: MemoryKnowledgeOrchestrator.
#include "knowledge/orchestration/orchestrator.hpp"
