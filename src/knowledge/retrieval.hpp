#pragma once
#include "knowledge/retrieval/hybrid_retrieval.hpp"
