#include <zelk_memory/memory_maintenance.hpp>

#include <ostream>

#include <zelk/env.hpp>
#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>
#include "dedupe/semantic/helpers.hpp"

namespace zelk_memory::memory_maintenance {

namespace ds = dedupe::semantic;
using zelk::py::DateTime;

namespace {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The validators raise ValueError; a settings record reports every broken field the same way.
template <class F>
void check(F&& validate) {
  try {
    validate();
  } catch (const zelk::ValidationError&) {
    throw;
  } catch (const zelk::ValueError& error) {
    throw zelk::ValidationError(error.message());
  }
}

void check_range(std::string_view name, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value < low || value > high) {
    throw zelk::ValidationError(std::string(name) + " must be between " + std::to_string(low) +
                                " and " + std::to_string(high));
  }
}

MemoryMaintenanceSettings read(const Lookup& lookup) {
  const auto var = [&](std::string_view name) { return lookup(name); };
  MemoryMaintenanceSettings::Fields f;
  f.retention_enabled = ds::_parse_bool_env(var(MEMORY_RETENTION_ENABLED_ENV), DEFAULT_MEMORY_RETENTION_ENABLED);
  f.dedupe_enabled = ds::_parse_bool_env(var(ds::MEMORY_DEDUP_ENABLED_ENV), ds::DEFAULT_MEMORY_DEDUP_ENABLED);
  f.similarity_threshold = ds::_parse_float_env(var(ds::MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV),
                                                ds::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD);
  // Passed as it is, the empty text included: the weekday normaliser judges it.
  if (auto day = var(MEMORY_RETENTION_CRON_DAY_ENV)) f.cron_day = std::move(*day);
  f.cron_hour = ds::_parse_int_env(var(MEMORY_RETENTION_CRON_HOUR_ENV), DEFAULT_MEMORY_RETENTION_CRON_HOUR);
  f.cron_minute = ds::_parse_int_env(var(MEMORY_RETENTION_CRON_MINUTE_ENV), DEFAULT_MEMORY_RETENTION_CRON_MINUTE);
  f.max_candidates_per_anchor = ds::_parse_int_env(var(ds::MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV),
                                                   ds::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR);
  f.max_target_memories = ds::_parse_int_env(var(ds::MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV),
                                             ds::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES);
  f.lookback_days =
      ds::_parse_int_env(var(ds::MEMORY_DEDUP_LOOKBACK_DAYS_ENV), ds::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS);
  f.retention_days = ds::_parse_int_env(var(MEMORY_RETENTION_DAYS_ENV), DEFAULT_MEMORY_RETENTION_DAYS);
  return MemoryMaintenanceSettings(std::move(f));
}

// The instant in the local zone; a time without an offset is UTC first.
DateTime local(const DateTime& time) {
  const DateTime aware = time.is_aware() ? time : time.replace_utc_offset(zelk::py::UTC);
  return aware.astimezone_local();
}

bool on_slot_day(const DateTime& local_now, const std::string& cron_day) {
  return ds::WEEKDAY_INDEX_TO_ALIAS[static_cast<std::size_t>(ds::weekday_index(local_now))] == cron_day;
}

}  // namespace

MemoryMaintenanceSettings::MemoryMaintenanceSettings(Fields fields) : fields_(std::move(fields)) {
  check([&] { ds::_validate_similarity_threshold(fields_.similarity_threshold); });
  check_range("cron_hour", fields_.cron_hour, 0, 23);
  check_range("cron_minute", fields_.cron_minute, 0, 59);
  check([&] { ds::_validate_max_candidates_per_anchor(fields_.max_candidates_per_anchor); });
  check([&] { ds::_validate_max_target_memories(fields_.max_target_memories); });
  check([&] { ds::_validate_lookback_days(fields_.lookback_days); });
  if (fields_.retention_days < 1) throw zelk::ValidationError("retention_days must be at least 1");
  check([&] { fields_.cron_day = ds::_normalize_weekday_alias(fields_.cron_day); });
}

MemoryMaintenanceSettings MemoryMaintenanceSettings::from_env() {
  return read([](std::string_view name) { return zelk::getenv(name); });
}

MemoryMaintenanceSettings MemoryMaintenanceSettings::from_env(const EnvMapping& env) {
  return read([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

bool MemoryMaintenanceSettings::should_run_at(std::optional<DateTime> current_time) const {
  const DateTime local_now = local(current_time ? *current_time : DateTime::now_local());
  return on_slot_day(local_now, fields_.cron_day) && local_now.hour() == fields_.cron_hour &&
         local_now.minute() == fields_.cron_minute;
}

std::optional<DateTime> MemoryMaintenanceSettings::scheduled_run_at(const DateTime& current_time) const {
  const DateTime local_now = local(current_time);
  if (!on_slot_day(local_now, fields_.cron_day)) return std::nullopt;
  const DateTime scheduled = local_now.replace({.hour = static_cast<int>(fields_.cron_hour),
                                                .minute = static_cast<int>(fields_.cron_minute),
                                                .second = 0,
                                                .microsecond = 0});
  if (local_now >= scheduled) return scheduled;
  return std::nullopt;
}

std::string MemoryMaintenanceSettings::str() const {
  using zelk::py::repr;
  const auto& f = fields_;
  return "retention_enabled=" + repr(f.retention_enabled) + " dedupe_enabled=" + repr(f.dedupe_enabled) +
         " similarity_threshold=" + repr(f.similarity_threshold) + " cron_day=" + repr(f.cron_day) +
         " cron_hour=" + repr(f.cron_hour) + " cron_minute=" + repr(f.cron_minute) +
         " max_candidates_per_anchor=" + repr(f.max_candidates_per_anchor) +
         " max_target_memories=" + repr(f.max_target_memories) + " lookback_days=" + repr(f.lookback_days) +
         " retention_days=" + repr(f.retention_days);
}

std::ostream& operator<<(std::ostream& out, const MemoryMaintenanceSettings& settings) {
  return out << settings.str();
}

}  // namespace zelk_memory::memory_maintenance
