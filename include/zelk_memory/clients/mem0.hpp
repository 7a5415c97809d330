#pragma once
// The package surface of zelk_memory.clients.mem0: the base client and the HTTP client. The
// in-process engine client joins it once its engine road is built.
#include <zelk_memory/clients/mem0/core/mem0_base_client.hpp>
#include <zelk_memory/clients/mem0/http/mem0_client.hpp>

namespace zelk_memory::clients::mem0 {

using core::Mem0BaseClient;
using http::Mem0Client;

}  // namespace zelk_memory::clients::mem0
