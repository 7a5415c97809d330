#pragma once
// The package surface of zelk_memory.clients.mem0. Mem0BaseClient now; the HTTP client
// (Mem0Client) and the in-process engine client (Mem0SDKClient, with
// DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE) join it from their own modules.
#include "zelk_memory/clients/mem0/core/mem0_base_client.hpp"

namespace zelk_memory::clients::mem0 {

using core::Mem0BaseClient;

}  // namespace zelk_memory::clients::mem0
