#include "dedupe/semantic/helpers.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <zelk/errors.hpp>
#include <zelk/py/errors.hpp>
#include <zelk/py/number.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>

namespace zelk_memory::dedupe::semantic {

namespace {

// Trimmed and lower-cased with Python's rules; none for text that is not UTF-8.
std::optional<std::string> folded(std::string_view value) {
  try {
    return zelk::py::lower(zelk::py::strip(value));
  } catch (const zelk::UnicodeError&) {
    return std::nullopt;
  }
}

}  // namespace

int weekday_index(const zelk::py::DateTime& time) {
  using namespace std::chrono;
  const sys_days days{year{time.year()} / month{static_cast<unsigned>(time.month())} /
                      day{static_cast<unsigned>(time.day())}};
  return static_cast<int>(weekday{days}.iso_encoding()) - 1;
}

bool _parse_bool_env(const std::optional<std::string>& value, bool default_) {
  if (!value) return default_;
  const auto text = folded(*value);
  if (!text) return false;
  return *text == "y" || *text == "true" || *text == "1" || *text == "on" || *text == "yes";
}

std::int64_t _parse_int_env(const std::optional<std::string>& value, std::int64_t default_) {
  if (!value) return default_;
  try {
    return zelk::py::parse_int(*value);
  } catch (const zelk::ValueError& error) {
    // parse_int documents this message for a well-formed integer beyond int64.
    if (std::string_view(error.what()).starts_with("int too large to convert to int64")) {
      throw zelk::ValidationError(zelk::py::repr(*value) + " is outside the 64-bit integer range");
    }
    return default_;
  }
}

double _parse_float_env(const std::optional<std::string>& value, double default_) {
  if (!value) return default_;
  try {
    return zelk::py::parse_float(*value);
  } catch (const zelk::ValueError&) {
    return default_;
  }
}

std::string _normalize_weekday_alias(std::string_view value) {
  if (const auto text = folded(value)) {
    for (const auto& [spelling, alias] : detail::WEEKDAY_ALIASES) {
      if (*text == spelling) return std::string(alias);
    }
  }
  throw zelk::ValueError(std::string(WEEKDAY_ALIAS_ERROR));
}

double _validate_similarity_threshold(double value) {
  if (std::isnan(value) || value < MIN_THRESHOLD || value > MAX_THRESHOLD) {
    throw zelk::ValueError("similarity_threshold must be between 0.0 and 1.0");
  }
  return value;
}

std::int64_t _validate_max_candidates_per_anchor(std::int64_t value) {
  if (value < 1) throw zelk::ValueError("max_candidates_per_anchor must be at least 1");
  return value;
}

std::int64_t _validate_max_target_memories(std::int64_t value) {
  if (value < 0) throw zelk::ValueError("max_target_memories must be at least 0");
  return value;
}

std::int64_t _validate_lookback_days(std::int64_t value) {
  if (value < 0) throw zelk::ValueError("lookback_days must be at least 0");
  return value;
}

zelk::py::DateTime _utc_days_ago(std::string_view field, std::int64_t days) {
  constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
  const auto out_of_range = [&] {
    return zelk::ValueError(std::string(field) + " is too large: " + std::to_string(days) +
                            " days before now is out of range");
  };
  if (days > std::numeric_limits<std::int64_t>::max() / kMicrosPerDay ||
      days < std::numeric_limits<std::int64_t>::min() / kMicrosPerDay) {
    throw out_of_range();
  }
  try {
    return zelk::py::DateTime::now_utc() - zelk::py::Microseconds(days * kMicrosPerDay);
  } catch (const zelk::py::OverflowError&) {
    throw out_of_range();
  }
}

std::optional<zelk::py::DateTime> _build_lookback_since_utc(std::int64_t lookback_days) {
  if (lookback_days <= 0) return std::nullopt;
  return _utc_days_ago("lookback_days", lookback_days);
}

}  // namespace zelk_memory::dedupe::semantic
