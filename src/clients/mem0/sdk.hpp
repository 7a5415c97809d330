#pragma once
// The package zelk_memory.clients.mem0.sdk: the memory client that runs the Mem0 engine in
// process.
#include "clients/mem0/sdk/mem0_sdk_client.hpp"

namespace zelk_memory::clients::mem0::sdk {
// Exports, in this order: DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE, Mem0SDKClient.
}
