#pragma once
#include "knowledge/extractors/contribution_factory.hpp"
#include "knowledge/extractors/text_to_graph_seed_resolver.hpp"
#include "knowledge/extractors/zelk_misc_text_to_graph_extractor.hpp"
