#include "clients/utils.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <zelk/py/datetime.hpp>
#include <zelk/py/errors.hpp>
#include <zelk/py/hash.hpp>
#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/constants.hpp"

namespace zelk_memory::clients::utils {

using zelk::py::DateTime;
using zelk_core::Chunk;

namespace {
const std::shared_ptr<zelk_core::Logger>& module_logger() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& logger = *new auto(zelk_core::LoggerManager().get_logger("zelk_memory.clients.utils"));
  return logger;
}
}  // namespace

// ---- dedupe ----

namespace detail {

std::optional<std::string> generate_chunk_key(const Chunk& chunk) {
  if (!chunk.id.empty()) return "id:" + chunk.id;
  if (chunk.content.empty()) return std::nullopt;
  return "h:" + zelk::py::sha1_hex(zelk::py::lower(zelk::py::strip(chunk.content)));
}

}  // namespace detail

namespace {

// A later duplicate wins only with a strictly higher score; without both scores the record
// kept first stays (a NaN compares false both ways, so it never wins or loses).
bool should_replace_chunk(const Chunk& new_chunk, const Chunk& existing_chunk) {
  if (!new_chunk.score || !existing_chunk.score) return false;
  return *new_chunk.score > *existing_chunk.score;
}

// Missing, zero and NaN scores all sort as 0.0, so the comparison stays a strict weak ordering.
double sort_score(const Chunk& chunk) {
  if (!chunk.score || std::isnan(*chunk.score)) return 0.0;
  return *chunk.score;
}

}  // namespace

namespace {

// Positions of the surviving records, in answer order.
std::vector<std::size_t> dedupe_order(std::span<const Chunk> chunks) {
  // Keys in order of first appearance; a replacement keeps its key's place.
  std::vector<std::size_t> best;
  std::unordered_map<std::string, std::size_t> slot_of_key;
  for (std::size_t position = 0; position < chunks.size(); ++position) {
    const Chunk& chunk = chunks[position];
    // A record with neither identifier nor content is only ever itself.
    std::string key = detail::generate_chunk_key(chunk).value_or("tmp:" + std::to_string(position));
    const auto [found, inserted] = slot_of_key.try_emplace(std::move(key), best.size());
    if (inserted) {
      best.push_back(position);
    } else if (should_replace_chunk(chunk, chunks[best[found->second]])) {
      best[found->second] = position;
    }
  }
  std::stable_sort(best.begin(), best.end(), [&chunks](std::size_t a, std::size_t b) {
    return sort_score(chunks[a]) > sort_score(chunks[b]);
  });
  return best;
}

}  // namespace

std::vector<Chunk> dedupe_chunks(std::span<const Chunk> chunks) {
  std::vector<Chunk> result;
  auto order = dedupe_order(chunks);
  result.reserve(order.size());
  for (std::size_t position : order) result.push_back(chunks[position]);
  return result;
}

std::vector<Chunk> dedupe_chunks(std::vector<Chunk>&& chunks) {
  std::vector<Chunk> result;
  auto order = dedupe_order(chunks);
  result.reserve(order.size());
  for (std::size_t position : order) result.push_back(std::move(chunks[position]));
  return result;
}

std::vector<Chunk> merge_and_dedupe_chunks(
    std::initializer_list<std::span<const Chunk>> chunk_lists) {
  std::vector<Chunk> merged;
  for (std::span<const Chunk> list : chunk_lists)
    merged.insert(merged.end(), list.begin(), list.end());
  return dedupe_chunks(std::move(merged));
}

// ---- time texts ----

namespace {

// The zone of naive values: the UTC offset attached to the current local time, read anew for
// each conversion and applied whatever the value's own date.
zelk::py::Microseconds local_timezone_for_naive_queries() {
  return DateTime::now_local().utc_offset().value_or(zelk::py::UTC);
}

std::string naive_wall_time_to_utc_iso(const DateTime& naive) {
  return naive.replace_utc_offset(local_timezone_for_naive_queries())
      .astimezone_utc()
      .strftime(UTC_ISO_FORMAT);
}

// The fixed shapes are recognised by their length and separator positions in characters
// (code points), not bytes.
class Shape {
 public:
  explicit Shape(std::string_view text) : text_(text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
  }
  bool is(std::size_t length,
          std::initializer_list<std::pair<std::size_t, char>> separators) const {
    if (starts_.size() != length) return false;
    return std::all_of(separators.begin(), separators.end(), [&](const auto& separator) {
      return text_[starts_[separator.first]] == separator.second;
    });
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

std::optional<std::string> parse_datetime_full_format(const Shape& shape, std::string_view text) {
  if (!shape.is(constants::DATETIME_FULL_LENGTH, {{10, ' '}})) return std::nullopt;
  return naive_wall_time_to_utc_iso(DateTime::strptime(text, "%Y-%m-%d %H:%M:%S"));
}

std::optional<std::string> parse_datetime_no_sec_format(const Shape& shape, std::string_view text) {
  if (!shape.is(constants::DATETIME_NO_SEC_LENGTH, {{10, ' '}})) return std::nullopt;
  return naive_wall_time_to_utc_iso(DateTime::strptime(text, "%Y-%m-%d %H:%M"));
}

std::optional<std::string> parse_date_only_format(const Shape& shape, std::string_view text,
                                                  bool is_end_time) {
  if (!shape.is(constants::DATE_ONLY_LENGTH, {{4, '-'}, {7, '-'}})) return std::nullopt;
  DateTime day = DateTime::strptime(text, "%Y-%m-%d");
  if (is_end_time) day = day.replace({.hour = 23, .minute = 59, .second = 59, .microsecond = 0});
  return naive_wall_time_to_utc_iso(day);
}

std::optional<std::string> parse_time_only_format(const Shape& shape, std::string_view text) {
  if (!shape.is(constants::TIME_ONLY_LENGTH, {{2, ':'}, {5, ':'}})) return std::nullopt;
  const DateTime time = DateTime::strptime(text, "%H:%M:%S");
  const zelk::py::Date today = DateTime::now_local().date();
  return naive_wall_time_to_utc_iso(
      time.replace({.year = today.year, .month = today.month, .day = today.day}));
}

std::optional<std::string> parse_iso_format(std::string_view text) {
  std::string zoned;
  for (const char c : text) {
    if (c == 'Z') {
      zoned += "+00:00";
    } else {
      zoned += c;
    }
  }
  std::optional<DateTime> parsed;
  try {
    parsed = DateTime::fromisoformat(zoned);
  } catch (const zelk::ValueError&) {
    return std::nullopt;
  }
  if (!parsed->is_aware()) return naive_wall_time_to_utc_iso(*parsed);
  return parsed->astimezone_utc().strftime(UTC_ISO_FORMAT);
}

std::optional<std::string> parse_any_format(std::string_view text, bool is_end_time) {
  const Shape shape(text);
  if (auto utc = parse_datetime_full_format(shape, text)) return utc;
  if (auto utc = parse_datetime_no_sec_format(shape, text)) return utc;
  if (auto utc = parse_date_only_format(shape, text, is_end_time)) return utc;
  if (auto utc = parse_time_only_format(shape, text)) return utc;
  return parse_iso_format(text);
}

}  // namespace

std::optional<std::string> convert_to_utc_iso(const zelk::Json& time_str, bool is_end_time) {
  if (!time_str.is_string() || time_str.get_ref<const std::string&>().empty()) return std::nullopt;
  std::string trimmed;
  try {
    trimmed = zelk::py::strip(time_str.get_ref<const std::string&>());
  } catch (const zelk::UnicodeError&) {
    return std::nullopt;  // bytes that are not UTF-8 are no text at all
  }
  try {
    return parse_any_format(trimmed, is_end_time);
  } catch (const zelk::ValueError& error) {
    module_logger()->warning("Invalid time format '%s': %s", trimmed, error);
  } catch (const zelk::py::OverflowError& error) {
    // A shift past the years 1..9999 makes the text as unreadable as an impossible date.
    module_logger()->warning("Invalid time format '%s': %s", trimmed, error);
  } catch (const zelk::TypeError& error) {
    module_logger()->warning("Error parsing time '%s': %s", trimmed, error);
  } catch (const zelk::AttributeError& error) {
    module_logger()->warning("Error parsing time '%s': %s", trimmed, error);
  } catch (const zelk::OSError& error) {
    module_logger()->warning("Error parsing time '%s': %s", trimmed, error);
  }
  return std::nullopt;
}

// ---- hashing ----

namespace {
// Appended to the text to derive its salt.
constexpr std::string_view SALT_SUFFIX = "_zelk_salt";
}  // namespace

std::string hash_text(std::string_view text) {
  try {
    // Reads the whole text as UTF-8; its result does not matter here.
    (void)zelk::py::isspace(text);
  } catch (const zelk::UnicodeError& error) {
    throw zelk::RuntimeError("Failed to hash text: encoding error: " + std::string(error.what()));
  }
  std::string salted(text);
  salted += SALT_SUFFIX;
  const std::string salt = zelk::py::sha256_hex(salted).substr(0, 32);
  std::string key = salt;
  key += '|';
  key += constants::PEPPER;
  return zelk::py::hmac_sha256_hex(key, text);
}

}  // namespace zelk_memory::clients::utils
