#pragma once
#include <zelk_memory/knowledge/retrieval/hybrid_retrieval.hpp>
