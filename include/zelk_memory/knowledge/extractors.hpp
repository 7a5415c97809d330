#pragma once
#include <zelk_memory/knowledge/extractors/contribution_factory.hpp>
#include <zelk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp>
#include <zelk_memory/knowledge/extractors/zelk_misc_text_to_graph_extractor.hpp>
