#pragma once
// The knowledge client on a graph data store: GraphDataStoreKnowledgeClient.
#include "knowledge/stores/graph_data_store_knowledge_client.hpp"
