#pragma once
// The knowledge contracts: BaseKnowledgeClient, BaseKnowledgeSeedResolver, BaseTextToGraphExtractor.
#include "knowledge/contracts/base.hpp"
