#pragma once
// The knowledge orchestrator: MemoryKnowledgeOrchestrator.
#include <zelk_memory/knowledge/orchestration/orchestrator.hpp>
