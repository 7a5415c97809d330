#pragma once
// The package zelk_memory.clients.mem0.http: the HTTP clients of a Mem0 engine.
#include "clients/mem0/http/mem0_client.hpp"
#include "clients/mem0/http/mem0_self_hosted_client.hpp"

namespace zelk_memory::clients::mem0::http {
// Exports, in this order: AsyncSelfHostedMemoryClient, Mem0Client.
}
