/*
 * Derives the instant retention judges a memory by. Text values are trimmed, have "Z" rewritten
 * and are parsed as ISO-8601, then taken to UTC. resolve_retention_timestamp prefers the retrieval
 * marker and otherwise takes the later of the creation and update times. It reports an unreadable
 * marker as a separate flag so the caller skips that row instead of falling back.
 */
#include "memory_maintenance/retention_utils.hpp"

#include <string>
#include <string_view>

#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include "utils/metadata.hpp"

namespace zelk_memory::memory_maintenance {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last non-blank is 3, giving substr(2, 2) == "ab".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

const zelk::Json* find_key(const zelk::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return nullptr;
  const auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &*it;
}

}  // namespace

std::optional<zelk::py::DateTime> _parse_utc_timestamp(const zelk::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  std::string text;
  text.reserve(trimmed.size() + 8);
  for (const char c : trimmed) {
    // Every 'Z' is rewritten, not only a trailing one: "10:00Z" becomes "10:00+00:00".
    if (c == 'Z') {
      text += "+00:00";
    } else {
      text += c;
    }
  }
  try {
    const auto parsed = zelk::py::DateTime::fromisoformat(text);
    if (!parsed.is_aware()) return parsed.replace_utc_offset(zelk::py::UTC);
    return parsed.astimezone_utc();
  } catch (const zelk::Error&) {
    // Unreadable text, or an instant that leaves years 1..9999 once taken to UTC.
    return std::nullopt;
  }
}

RetentionTimestampResolution resolve_retention_timestamp(const zelk::Json& metadata) {
  if (const zelk::Json* marker = find_key(metadata, utils::metadata::MEMORY_RETRIEVED_AT_METADATA_KEY)) {
    auto retrieved_at = _parse_utc_timestamp(*marker);
    const bool invalid = !retrieved_at.has_value();
    // Any value under the key, even null or a number, counts as a present marker; it is flagged
    // invalid when it does not parse.
    return RetentionTimestampResolution(std::move(retrieved_at), invalid);
  }
  const zelk::Json* created = find_key(metadata, "created_at");
  const auto created_at = created ? _parse_utc_timestamp(*created) : std::nullopt;
  if (!created_at) return RetentionTimestampResolution(std::nullopt);
  const zelk::Json* updated = find_key(metadata, "updated_at");
  // A null "updated_at" is treated like an absent one.
  if (!updated || updated->is_null()) return RetentionTimestampResolution(created_at);
  const auto updated_at = _parse_utc_timestamp(*updated);
  // A present but unreadable update time makes the whole row unjudgeable, even though "created_at"
  // read.
  if (!updated_at) return RetentionTimestampResolution(std::nullopt);
  // On a tie created_at is kept; it is the same instant either way.
  return RetentionTimestampResolution(*updated_at > *created_at ? updated_at : created_at);
}

std::optional<zelk::py::DateTime> resolve_retention_reference_timestamp(const zelk::Json& metadata) {
  return resolve_retention_timestamp(metadata).reference_timestamp();
}

}  // namespace zelk_memory::memory_maintenance
