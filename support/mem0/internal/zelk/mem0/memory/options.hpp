#pragma once
// Named arguments of the engine's memory operations, in the engine's parameter order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zelk/json.hpp>

namespace zelk::mem0 {

class LLMBase;

struct AddOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<Json> metadata;
  bool infer = true;
  std::optional<std::string> memory_type;
  std::optional<std::string> prompt;
  std::shared_ptr<LLMBase> llm;  // async add only
};

// How the engine's reads (search and get_all) take the session identity and the count; an
// engine answers it with AsyncMemory::read_contract().
enum class ReadContract {
  // user_id, agent_id, run_id as arguments beside the filters; the count as "limit".
  IDENTITY_AT_TOP_LEVEL,
  // Identity only at the root of the filters; the count as "top_k".
  FILTERS_ONLY,
  // The engine does not say; a caller takes the older form.
  UNREADABLE,
};

// search(query, ...): the older generation declares user_id, agent_id, run_id, filters, limit,
// threshold, rerank; the newer one filters, top_k, threshold, rerank. Giving a field that the
// engine's generation does not declare is a TypeError.
struct SearchOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<Json> filters;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> top_k;
  std::optional<double> threshold;
  bool rerank = false;
};

// get_all(...): older generation user_id, agent_id, run_id, filters, limit; newer filters, top_k.
struct GetAllOptions {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> run_id;
  std::optional<Json> filters;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> top_k;
};

// Named-only arguments of add_history.
struct HistoryRowOptions {
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> actor_id;
  std::optional<std::string> role;
  std::int64_t is_deleted = 0;
};

}  // namespace zelk::mem0
