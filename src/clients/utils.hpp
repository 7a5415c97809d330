#pragma once
// Utility functions for memory providers: dedupe of memory records, normalisation of caller
// time texts to UTC, and a keyed text hash.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/value.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_memory::clients::utils {

// Output pattern of convert_to_utc_iso, e.g. "2025-01-01T05:30:45Z".
inline constexpr std::string_view UTC_ISO_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

// ---- dedupe ----

// One record per memory. Records share a key when they have the same non-empty `id`, or,
// without one, the same non-empty `content` once trimmed and lower-cased; records with
// neither are never merged. The first record of a key stays unless a later one has a
// strictly higher score (a missing score neither replaces nor is replaced). The survivors
// come ordered by descending score (missing or NaN counts as 0), ties in order of first
// appearance of their key.
std::vector<zelk_core::Chunk> dedupe_chunks(std::span<const zelk_core::Chunk> chunks);
// The same, moving the survivors out of `chunks`.
std::vector<zelk_core::Chunk> dedupe_chunks(std::vector<zelk_core::Chunk>&& chunks);

// dedupe_chunks over the concatenation of the lists, in order (an empty list adds nothing;
// pass {} where there is no list). Among equal duplicates the record of the earlier list stays.
std::vector<zelk_core::Chunk> merge_and_dedupe_chunks(
    std::initializer_list<std::span<const zelk_core::Chunk>> chunk_lists);

namespace detail {
// The dedupe key of a record: "id:<id>", or "h:<sha1 hex of trimmed lower-cased content>",
// or none when the record has neither (the dedupe then keys it by its position).
std::optional<std::string> generate_chunk_key(const zelk_core::Chunk& chunk);
}  // namespace detail

// ---- time texts ----

// The caller's time text as a UTC instant in UTC_ISO_FORMAT, or none when it cannot be read.
// Accepted: "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD" (00:00:00, or 23:59:59
// when `is_end_time`), "HH:MM:SS" (today's local date) and ISO-8601 with or without a zone.
// A text without a zone is local wall-clock time at the UTC offset the local zone has at
// the moment of the call (whatever the text's own date). A value that is not a text, or is
// empty, gives none silently; a fixed-shape text with impossible fields ("2025-13-01") gives
// none with a warning on the logger "zelk_memory.clients.utils", as does a conversion that
// would leave the years 1-9999.
std::optional<std::string> convert_to_utc_iso(const zelk::Json& time_str, bool is_end_time = false);

// ---- hashing ----

// Deterministic keyed digest of a text: HMAC-SHA256 over its UTF-8 bytes, keyed with a salt
// derived from the text and the application PEPPER; 64 lower-case hex digits. The text is
// not normalised. Bytes that are not valid UTF-8 throw zelk::RuntimeError
// "Failed to hash text: encoding error: ...".
std::string hash_text(std::string_view text);

}  // namespace zelk_memory::clients::utils
