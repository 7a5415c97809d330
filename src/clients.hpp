#pragma once
// The package surface of zelk_memory.clients: the client constants, and no client type
// (BaseMemoryClient comes from clients/memory_client.hpp or the top-level surface).
#include "clients/constants.hpp"

namespace zelk_memory::clients {

using constants::DATE_ONLY_LENGTH;
using constants::DATETIME_FULL_LENGTH;
using constants::DATETIME_NO_SEC_LENGTH;
using constants::PEPPER;
using constants::TIME_ONLY_LENGTH;

}  // namespace zelk_memory::clients
