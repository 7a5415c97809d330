#pragma once
// The error that ends a maintenance run once this process no longer owns the store's maintenance
// lease, and the lease confirmation that long maintenance loops await before further work.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>

namespace zelk_memory::memory_maintenance {

inline constexpr std::string_view MEMORY_MAINTENANCE_LEASE_LOST_MESSAGE = "memory maintenance lease was lost";

// A runtime failure; no maintenance phase records it as a phase error: it ends the whole run.
class MemoryMaintenanceLeaseLostError : public zelk::RuntimeError {
 public:
  explicit MemoryMaintenanceLeaseLostError(std::string message = std::string(MEMORY_MAINTENANCE_LEASE_LOST_MESSAGE))
      : zelk::RuntimeError(std::move(message)) {}
  std::string_view kind() const noexcept override { return "MemoryMaintenanceLeaseLostError"; }
};

// Confirms (and renews when near expiry) the run's maintenance lease; false when it was lost.
using RenewLease = std::function<zelk::aio::Task<bool>()>;

// Internal, shared by retention and semantic dedupe: awaits `renew_lease` when one is given and
// raises MemoryMaintenanceLeaseLostError when it answers false. An empty function confirms nothing.
zelk::aio::Task<void> _renew_lease_or_raise(RenewLease renew_lease);

}  // namespace zelk_memory::memory_maintenance
