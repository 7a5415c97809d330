#pragma once
// The one instant by which retention judges a stored memory, read from its metadata: the
// retrieval marker ("retrieved_at") when the row carries one, else the later of "created_at"
// and "updated_at". Retention selects its candidates by it, and a store's conditional delete
// judges each candidate again by the same rules. Pure functions: nothing raises for bad metadata.
#include <optional>
#include <zelk/value.hpp>
#include <zelk/py/datetime.hpp>

namespace zelk_memory::memory_maintenance {

class RetentionTimestampResolution {
 public:
  // `has_invalid_retrieved_at` implies no reference instant (the reference is dropped then).
  explicit RetentionTimestampResolution(std::optional<zelk::py::DateTime> reference_timestamp,
                                        bool has_invalid_retrieved_at = false)
      : reference_timestamp_(has_invalid_retrieved_at ? std::nullopt : std::move(reference_timestamp)),
        has_invalid_retrieved_at_(has_invalid_retrieved_at) {}

  // The UTC instant compared with the cutoff; none when the row cannot be judged safely.
  const std::optional<zelk::py::DateTime>& reference_timestamp() const noexcept { return reference_timestamp_; }
  // A retrieval marker is present but unreadable: such a row never falls back to other times.
  bool has_invalid_retrieved_at() const noexcept { return has_invalid_retrieved_at_; }

  friend bool operator==(const RetentionTimestampResolution&, const RetentionTimestampResolution&) = default;

 private:
  std::optional<zelk::py::DateTime> reference_timestamp_;
  bool has_invalid_retrieved_at_;
};

// `metadata`: a stored metadata object; null, an empty object or any non-object reads as empty.
// With a "retrieved_at" key (whatever its value) only the marker counts. Otherwise "created_at"
// must read; a present, non-null "updated_at" must read too and the later instant counts. An
// absent or null "updated_at" leaves "created_at" alone: the engine writes it only on update, so
// a memory added and never changed is still judged.
RetentionTimestampResolution resolve_retention_timestamp(const zelk::Json& metadata);

// The reference instant of resolve_retention_timestamp, without the invalid-marker flag.
std::optional<zelk::py::DateTime> resolve_retention_reference_timestamp(const zelk::Json& metadata);

// Internal: one stored time value as a UTC instant. Only text reads: trimmed, "Z" as "+00:00",
// ISO-8601 date or date-time; no offset means UTC. Anything else (or out of range) gives none.
std::optional<zelk::py::DateTime> _parse_utc_timestamp(const zelk::Json& value);

}  // namespace zelk_memory::memory_maintenance
