#pragma once
// The rules that shape one duplicate group: whether a candidate may join the anchor's group
// (caller metadata must agree), which row survives (canonical selection), the text it receives
// and the score that stands for the group. Pure functions; unreadable metadata never raises.
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zelk/value.hpp>
#include <zelk/py/datetime.hpp>

namespace zelk_core {
struct Chunk;
}

namespace zelk_memory::dedupe::semantic {

inline constexpr std::int64_t SCAN_PAGE_SIZE = 100;
inline constexpr std::size_t MIN_DUPLICATE_GROUP_SIZE = 2;
inline constexpr std::string_view SKIP_REASON_INCOMPATIBLE_METADATA = "incompatible_custom_metadata";
inline constexpr std::string_view SKIP_REASON_MULTIPLE_IMPORTANT = "multiple_important_memories";
inline constexpr std::string_view SKIP_REASON_CANONICAL_UPDATE_FAILED = "canonical_update_failed";
inline constexpr std::string_view SKIP_REASON_TARGET_TOO_LARGE = "target_too_large";
inline constexpr std::string_view PARTIAL_REASON_DELETE_INCOMPLETE = "delete_incomplete";
inline constexpr std::string_view ROLE_USER = "user";
inline constexpr std::string_view ROLE_ASSISTANT = "assistant";

// Keys the engine or the library owns; with the "kg_" prefix, never caller metadata.
namespace detail {
inline constexpr std::string_view TIMESTAMP_METADATA_KEYS[] = {"updated_at", "retrieved_at", "created_at"};
inline constexpr std::string_view SYSTEM_METADATA_KEYS[] = {
    "data",   "event",  "role",         "hash",         "user_id",           "agent_id",   "run_id",       "actor_id",
    "source", "target", "is_important", "mark_important_at", "updated_at", "retrieved_at", "created_at"};
inline constexpr std::string_view SYSTEM_METADATA_PREFIXES[] = {"kg_"};
}  // namespace detail

// The row the group keeps: the greatest of (important, recency, content length in code points,
// identifier); the first in group order wins a tie. `group` must not be empty.
const zelk_core::Chunk& _select_canonical_memory(const std::vector<zelk_core::Chunk>& group);
bool _chunk_is_important(const zelk_core::Chunk& chunk);
// Seconds since the epoch of the first readable of "updated_at", "created_at"; -infinity when
// neither reads ("retrieved_at" never ranks).
double _resolve_memory_recency(const zelk_core::Chunk& chunk);
// A stored time text as a UTC instant (trimmed, "Z" as UTC, no offset as UTC); else none.
std::optional<zelk::py::DateTime> _parse_timestamp(const zelk::Json& value);
// The row's caller-defined metadata entries (a JSON object).
zelk::Json _extract_custom_metadata(const zelk_core::Chunk& chunk);
// Caller metadata keys whose values differ (a missing key reads as null), ascending, each once.
std::vector<std::string> _find_conflicting_custom_metadata_keys(const zelk_core::Chunk& left,
                                                                const zelk_core::Chunk& right);
// The canonical's text, then each other row's, trimmed, blank ones and case-folded repeats left
// out, joined by "; "; the canonical's content unchanged when nothing was taken.
std::string _build_merged_content(const zelk_core::Chunk& canonical, const std::vector<zelk_core::Chunk>& group);
std::optional<double> _max_score(const std::vector<double>& values);
// Text trimmed of white space; none for non-text or nothing left.
std::optional<std::string> _normalize_text(const zelk::Json& value);

}  // namespace zelk_memory::dedupe::semantic
