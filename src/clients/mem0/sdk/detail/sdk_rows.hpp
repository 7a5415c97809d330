#pragma once
// Internal to the in-process client: the rows of the engine's vector-store listing shaped like
// the engine's own read rows, and the snapshot records that update and delete resolve their
// targets from.
#include <array>
#include <string_view>
#include <vector>

#include <zelk/json.hpp>
#include <zelk/mem0/vector_stores/base.hpp>

namespace zelk_memory::clients::mem0::sdk::detail {

// What a snapshot keeps beside "memory_id", "content" and "metadata", in this order: what a
// delete needs for its history row and the memory's entity links.
inline constexpr std::array<std::string_view, 6> SDK_DELETE_SNAPSHOT_KEYS{
    "created_at", "actor_id", "role", "user_id", "agent_id", "run_id"};

// One listing answer (the store answers one list holding the page's rows) → row maps: the
// engine's memory item without "score" ("id", "memory", "hash", "metadata", "created_at",
// "updated_at", times normalised to UTC), the stored "user_id", "agent_id", "run_id",
// "actor_id", "role" when present, and "metadata" = every other stored key when there is any.
// A payload that is not a map fails (zelk::AttributeError), as do the item's own checks
// (zelk::ValidationError); no row is skipped. The rows move into the answer.
zelk::Json _format_vector_store_list_results(std::vector<std::vector<zelk::mem0::OutputData>> memories_result);

// Row maps → snapshot records {"memory_id", "content", "metadata" (a copy; an empty map unless
// the row's is a map), then each SDK_DELETE_SNAPSHOT_KEYS key the row holds}. Missing keys
// give none for "memory_id"/"content"; a row that is not a map fails (zelk::AttributeError).
std::vector<zelk::Json> _sdk_memory_records_from_results(const zelk::Json& results);

}  // namespace zelk_memory::clients::mem0::sdk::detail
