#pragma once
// The knowledge client on a graph data store: GraphDataStoreKnowledgeClient.
#include <zelk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp>
