#pragma once
// Scheduled memory maintenance as a host sets it up: MemoryMaintenanceSettings, handed to a
// MemoryManager (MemoryManagerOptions::maintenance_settings) or read from the environment, and
// the defaults of the semantic dedupe.
//
//   namespace mm = zelk_memory::memory_maintenance;
//   MemoryManager memory({.config = config,
//                         .maintenance_settings = mm::MemoryMaintenanceSettings({.retention_enabled = true})});
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <zelk/py/datetime.hpp>

namespace zelk_memory::dedupe::semantic {

inline constexpr bool DEFAULT_MEMORY_DEDUP_ENABLED = false;
inline constexpr double DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD = 0.65;
inline constexpr std::int64_t DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR = 100;
inline constexpr std::int64_t DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES = 5000;
inline constexpr std::int64_t DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS = 7;

}  // namespace zelk_memory::dedupe::semantic

// The validated, immutable configuration of scheduled memory maintenance: which phases run, the
// tuning of semantic dedupe, the weekly slot (weekday, hour and minute in the server's local time)
// and the retention window.
//
//   MemoryMaintenanceSettings settings({.retention_enabled = true, .cron_day = "Wednesday"});
//   settings.cron_day();                      // "wed"
//   auto from_env = MemoryMaintenanceSettings::from_env();  // the process environment, now

namespace zelk_memory::memory_maintenance {

inline constexpr std::string_view MEMORY_RETENTION_ENABLED_ENV = "MEMORY_RETENTION_ENABLED";
inline constexpr std::string_view MEMORY_RETENTION_CRON_DAY_ENV = "MEMORY_RETENTION_CRON_DAY";
inline constexpr std::string_view MEMORY_RETENTION_CRON_HOUR_ENV = "MEMORY_RETENTION_CRON_HOUR";
inline constexpr std::string_view MEMORY_RETENTION_CRON_MINUTE_ENV = "MEMORY_RETENTION_CRON_MINUTE";
inline constexpr std::string_view MEMORY_RETENTION_DAYS_ENV = "MEMORY_RETENTION_DAYS";
inline constexpr bool DEFAULT_MEMORY_RETENTION_ENABLED = false;
// Also the default window of the maintenance job, the retention job and the history retention.
inline constexpr std::int64_t DEFAULT_MEMORY_RETENTION_DAYS = 90;
inline constexpr std::string_view DEFAULT_MEMORY_RETENTION_CRON_DAY = "sat";
inline constexpr std::int64_t DEFAULT_MEMORY_RETENTION_CRON_HOUR = 1;
inline constexpr std::int64_t DEFAULT_MEMORY_RETENTION_CRON_MINUTE = 0;

class MemoryMaintenanceSettings {
 public:
  // The fields in declaration order, with their defaults. Bounds are inclusive.
  struct Fields {
    bool retention_enabled = DEFAULT_MEMORY_RETENTION_ENABLED;
    bool dedupe_enabled = dedupe::semantic::DEFAULT_MEMORY_DEDUP_ENABLED;
    double similarity_threshold = dedupe::semantic::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD;  // 0.0..1.0
    std::string cron_day = std::string(DEFAULT_MEMORY_RETENTION_CRON_DAY);  // a weekday spelling
    std::int64_t cron_hour = DEFAULT_MEMORY_RETENTION_CRON_HOUR;            // 0..23, server-local
    std::int64_t cron_minute = DEFAULT_MEMORY_RETENTION_CRON_MINUTE;        // 0..59
    std::int64_t max_candidates_per_anchor =
        dedupe::semantic::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR;  // at least 1
    std::int64_t max_target_memories =
        dedupe::semantic::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES;  // at least 0
    std::int64_t lookback_days = dedupe::semantic::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS;  // at least 0
    std::int64_t retention_days = DEFAULT_MEMORY_RETENTION_DAYS;                        // at least 1

    friend bool operator==(const Fields&, const Fields&) = default;
  };

  // A variable source for from_env: look-ups by name only.
  using EnvMapping = std::map<std::string, std::string, std::less<>>;

  MemoryMaintenanceSettings() : MemoryMaintenanceSettings(Fields{}) {}
  // Validates every field, then stores cron_day as its three-letter alias. zelk::ValidationError
  // on a broken bound (a NaN threshold included), or with the message
  // "cron_day must be a valid weekday alias such as 'sat' or 'saturday'".
  explicit MemoryMaintenanceSettings(Fields fields);

  // From the process environment at the call, or from `env` only (an empty mapping gives the
  // defaults). Text that is not a number gives the field's default; a boolean is true only for
  // "y", "true", "1", "on", "yes"; a number that breaks its bound (or does not fit 64 bits) and a
  // weekday outside the table fail as construction does.
  static MemoryMaintenanceSettings from_env();
  static MemoryMaintenanceSettings from_env(const EnvMapping& env);

  bool retention_enabled() const noexcept { return fields_.retention_enabled; }
  bool dedupe_enabled() const noexcept { return fields_.dedupe_enabled; }
  double similarity_threshold() const noexcept { return fields_.similarity_threshold; }
  const std::string& cron_day() const noexcept { return fields_.cron_day; }
  std::int64_t cron_hour() const noexcept { return fields_.cron_hour; }
  std::int64_t cron_minute() const noexcept { return fields_.cron_minute; }
  std::int64_t max_candidates_per_anchor() const noexcept { return fields_.max_candidates_per_anchor; }
  std::int64_t max_target_memories() const noexcept { return fields_.max_target_memories; }
  std::int64_t lookback_days() const noexcept { return fields_.lookback_days; }
  std::int64_t retention_days() const noexcept { return fields_.retention_days; }
  const Fields& fields() const noexcept { return fields_; }

  // Whether any phase is on.
  bool enabled() const noexcept { return fields_.retention_enabled || fields_.dedupe_enabled; }

  // Whether the instant (default: now) lies in the slot's minute, in the local zone. A time
  // without an offset is taken as UTC.
  bool should_run_at(std::optional<zelk::py::DateTime> current_time = std::nullopt) const;
  // Today's slot in local time (with the offset in force at `current_time`) once the slot has
  // begun on its weekday, until local midnight; otherwise none. A time without an offset is
  // taken as UTC.
  std::optional<zelk::py::DateTime> scheduled_run_at(const zelk::py::DateTime& current_time) const;

  // The ten fields as name=value pairs (Python reprs) joined by single blanks.
  std::string str() const;

  friend bool operator==(const MemoryMaintenanceSettings&, const MemoryMaintenanceSettings&) = default;

 private:
  Fields fields_;
};

std::ostream& operator<<(std::ostream& out, const MemoryMaintenanceSettings& settings);

}  // namespace zelk_memory::memory_maintenance
