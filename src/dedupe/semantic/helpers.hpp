#pragma once
// What every maintenance consumer shares: the dedupe variables and defaults, the tolerant readers
// of environment text, the weekday tables of the weekly slot, the validators of dedupe run
// arguments and the UTC bound of the recent-window scan.
//
// The leading-underscore functions are internal to the dedupe package; the maintenance settings
// use the readers and the weekday normaliser too.
#include <zelk_memory/memory_maintenance.hpp>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zelk/py/datetime.hpp>

namespace zelk_memory::dedupe::semantic {

inline constexpr std::string_view MEMORY_DEDUP_ENABLED_ENV = "MEMORY_DEDUP_ENABLED";
inline constexpr std::string_view MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV = "MEMORY_DEDUP_SIMILARITY_THRESHOLD";
inline constexpr std::string_view MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV =
    "MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR";
inline constexpr std::string_view MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV = "MEMORY_DEDUP_MAX_TARGET_MEMORIES";
inline constexpr std::string_view MEMORY_DEDUP_LOOKBACK_DAYS_ENV = "MEMORY_DEDUP_LOOKBACK_DAYS";

inline constexpr double MIN_THRESHOLD = 0.0;
inline constexpr double MAX_THRESHOLD = 1.0;

// Every accepted weekday spelling (trimmed, lower-case) and its three-letter alias.
namespace detail {
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> WEEKDAY_ALIASES{{
    {"mon", "mon"},      {"monday", "mon"},    {"tue", "tue"},   {"tues", "tue"},
    {"tuesday", "tue"},  {"wed", "wed"},       {"weds", "wed"},  {"wednesday", "wed"},
    {"thu", "thu"},      {"thur", "thu"},      {"thurs", "thu"}, {"thursday", "thu"},
    {"fri", "fri"},      {"friday", "fri"},    {"sat", "sat"},   {"saturday", "sat"},
    {"sun", "sun"},      {"sunday", "sun"},
}};
}  // namespace detail

// Weekday number of a date (Monday 0 … Sunday 6, the ISO weekday minus one) to its alias.
inline constexpr std::array<std::string_view, 7> WEEKDAY_INDEX_TO_ALIAS{"mon", "tue", "wed", "thu",
                                                                        "fri", "sat", "sun"};

// The weekday number (Monday 0) of a date's fields.
int weekday_index(const zelk::py::DateTime& time);

inline constexpr std::string_view WEEKDAY_ALIAS_ERROR =
    "cron_day must be a valid weekday alias such as 'sat' or 'saturday'";

// Readers of environment text; none (an unset variable) always gives the default.
// True exactly for "y", "true", "1", "on", "yes" after trimming and lower-casing; any other text
// gives false, whatever the default.
bool _parse_bool_env(const std::optional<std::string>& value, bool default_);
// Python's int() of the text; text that is not an integer gives the default. A well-formed integer
// beyond the 64-bit range raises zelk::ValidationError: no field can hold it, and the default would
// silently replace a value the host meant (a day count too large to represent).
std::int64_t _parse_int_env(const std::optional<std::string>& value, std::int64_t default_);
// Python's float() of the text (nan, inf and infinity included); other text gives the default.
double _parse_float_env(const std::optional<std::string>& value, double default_);

// The three-letter alias of a weekday spelling; ValueError WEEKDAY_ALIAS_ERROR outside the table.
std::string _normalize_weekday_alias(std::string_view value);

// Validators of dedupe run arguments: the value unchanged, or ValueError with the fixed message.
// A NaN threshold is refused too: it would pass both comparisons and let every pair count as
// similar.
double _validate_similarity_threshold(double value);                    // "similarity_threshold must be between 0.0 and 1.0"
std::int64_t _validate_max_candidates_per_anchor(std::int64_t value);  // "max_candidates_per_anchor must be at least 1"
std::int64_t _validate_max_target_memories(std::int64_t value);        // "max_target_memories must be at least 0"
std::int64_t _validate_lookback_days(std::int64_t value);              // "lookback_days must be at least 0"

// The current UTC instant minus `days` whole days of 24 hours (time of day kept), read from the
// clock at the call. An instant outside the representable range raises ValueError
// "<field> is too large: <days> days before now is out of range" — never a wrapped cutoff, which
// would lie in the future and make every row look old. Shared by the retention and dedupe windows.
zelk::py::DateTime _utc_days_ago(std::string_view field, std::int64_t days);

// The lower bound of the recent-window scan: none for 0 days or fewer (the whole store is
// scanned), else _utc_days_ago("lookback_days", lookback_days).
std::optional<zelk::py::DateTime> _build_lookback_since_utc(std::int64_t lookback_days);

}  // namespace zelk_memory::dedupe::semantic
