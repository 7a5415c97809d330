#pragma once
// The knowledge contracts: BaseKnowledgeClient, BaseKnowledgeSeedResolver, BaseTextToGraphExtractor.
#include <zelk_memory/knowledge/contracts/base.hpp>
