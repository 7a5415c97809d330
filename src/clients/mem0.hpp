#pragma once
// The package surface of zelk_memory.clients.mem0: the base client, the HTTP client and the
// in-process engine client.
#include "clients/mem0/core/mem0_base_client.hpp"
#include "clients/mem0/http/mem0_client.hpp"
#include "clients/mem0/sdk/mem0_sdk_client.hpp"

namespace zelk_memory::clients::mem0 {

using core::Mem0BaseClient;
using http::Mem0Client;
using sdk::DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE;
using sdk::Mem0SDKClient;

}  // namespace zelk_memory::clients::mem0
