#pragma once
// The package surface of zelk_memory.clients.mem0.core: Mem0BaseClient.
#include "clients/mem0/core/mem0_base_client.hpp"
