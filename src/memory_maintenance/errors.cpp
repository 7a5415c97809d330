#include "memory_maintenance/errors.hpp"

namespace zelk_memory::memory_maintenance {

zelk::aio::Task<void> _renew_lease_or_raise(RenewLease renew_lease) {
  if (!renew_lease) co_return;
  if (!co_await renew_lease()) throw MemoryMaintenanceLeaseLostError();
}

}  // namespace zelk_memory::memory_maintenance
