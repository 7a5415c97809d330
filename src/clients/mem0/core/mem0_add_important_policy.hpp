#pragma once
// The "important memory" marks in stored metadata ("is_important", "mark_important_at") and
// the important-first ordering of memory records. Stateless; every operation is static.
//
// Only the boolean true and the text "true" in any letter case count as important here
// (unlike the wider rule of is_important_memory that maintenance uses). Metadata keys are
// read nested-first: a non-empty map under "metadata" wins over the top level when it holds
// a non-null value for the key.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_core/chunk.hpp>

namespace zelk_memory::clients::mem0::core {

class Mem0AddImportantPolicy {
 public:
  // Sets "is_important" to the flag and "mark_important_at" to the current UTC time
  // ("2025-01-01T10:00:00.123456+00:00", the fraction only when non-zero) or null; changes
  // the map in place and returns it.
  static zelk::Json& enrich_metadata(zelk::Json& metadata, bool is_important);
  static zelk::Json& update_important_metadata(zelk::Json& existing_metadata, bool is_important);

  // Important records first, newest "mark_important_at" first; then the others, newest
  // top-level "created_at" first. Missing or unreadable times count as the earliest instant
  // and a time without a zone as UTC. Stable; nothing is dropped.
  static std::vector<zelk_core::Chunk> sort_chunks_by_importance(const std::vector<zelk_core::Chunk>& chunks);
  static std::vector<zelk_core::Chunk> sort_chunks_by_importance(std::vector<zelk_core::Chunk>&& chunks);
  // A search's answer with its important memories merged in: query chunks then important
  // chunks, one record per memory (dedupe_chunks), ordered by sort_chunks_by_importance.
  static std::vector<zelk_core::Chunk> merge_important_chunks(const std::vector<zelk_core::Chunk>& query_chunks,
                                                              const std::vector<zelk_core::Chunk>& important_chunks);
  // The same, moving the records.
  static std::vector<zelk_core::Chunk> merge_important_chunks(std::vector<zelk_core::Chunk>&& query_chunks,
                                                              std::vector<zelk_core::Chunk>&& important_chunks);

  // The records that are important, in input order: what an important-memory listing may
  // answer when the server ignores the filter that asks for them.
  static std::vector<zelk_core::Chunk> keep_important_chunks(std::vector<zelk_core::Chunk> chunks);

  // (allowed, reason): an important memory may change only its importance flag, so new
  // content (even empty) or metadata (even empty) is refused.
  static std::pair<bool, std::optional<std::string>> validate_update_important_memory(
      bool is_currently_important, const std::optional<std::string>& new_content,
      const std::optional<zelk::Json>& metadata);

  // The memory records ({"memory_id", "content", "metadata"} maps) that are not important,
  // in input order.
  static std::vector<zelk::Json> filter_deletable_memories(const std::vector<zelk::Json>& memories);

  // Nested-first read of `key`; nothing when absent or null.
  static std::optional<zelk::Json> get_nested_metadata_from_dict(const std::optional<zelk::Json>& metadata,
                                                                 const std::string& key);
};

}  // namespace zelk_memory::clients::mem0::core
