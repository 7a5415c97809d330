/*
 * Runs the in-process engine as the road of the in-process client. Each operation first locks the
 * weakly held engine through engine(), then shapes the engine's options and calls it. Reads pass
 * through scope_the_read, which uses engine_read_scope to place the converted filter tree and the
 * identifiers where the engine's read contract expects them. They also pass through
 * counts_by_top_k, which sends the count as top_k or limit. Paged reads that cannot skip rows
 * fetch from the start up to the window's end and cut the window here. Deletes of two or more
 * targets try the bulk path before falling back to per-id deletes.
 */
#include "clients/mem0/sdk/mem0_sdk_client_road.hpp"

#include <algorithm>
#include <limits>

#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include "clients/mem0/sdk/detail/sdk_filters.hpp"
#include "clients/mem0/sdk/detail/sdk_rows.hpp"

namespace zelk_memory::clients::mem0::sdk {

using zelk::Json;
using zelk::mem0::AsyncMemory;

namespace {

Json list_of(std::vector<Json> rows) {
  Json list = Json::array();
  // Reserving first avoids regrowing the array while the messages are moved in.
  list.get_ref<Json::array_t&>().reserve(rows.size());
  for (auto& row : rows) list.push_back(std::move(row));
  return list;
}

// Fewer targets than this skip the bulk attempt and go straight to per-id deletes.
constexpr std::size_t MIN_BULK_DELETE_TARGETS = 2;

bool counts_by_top_k(const AsyncMemory& memory) {
  // True when the engine's read contract names its count parameter top_k; otherwise the count is
  // sent as limit.
  return detail::_sdk_result_count_param_name(memory.read_contract()) == detail::SDK_READ_COUNT_PARAM_TOP_K;
}

template <class Options>
void scope_the_read(const AsyncMemory& memory, const Json& filters, Identity who, Options& options) {
  // Fills the filters, user_id and agent_id of any options type that has those members.
  EngineReadScope scope = engine_read_scope(memory.read_contract(), filters, std::move(who));
  options.filters = std::move(scope.filters);
  options.user_id = std::move(scope.beside.user_id);
  options.agent_id = std::move(scope.beside.agent_id);
}

// Window arithmetic on caller numbers saturates instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An overflow saturates in the direction of b. Example: INT64_MAX - 10 plus 100 gives INT64_MAX.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

EngineReadScope engine_read_scope(zelk::mem0::ReadContract contract, const Json& filters, Identity who) {
  EngineReadScope scope;
  std::optional<detail::FilterMap> tree;
  // Falsy filters give no tree at all.
  if (zelk::py::truthy(filters)) tree = detail::_to_sdk_filters_impl(filters.get_ref<const detail::FilterMap&>(), 0);
  const bool named = who.user_id || who.agent_id;
  // For a filters-only contract with a named identity, the ids are merged into the tree's root,
  // into an empty map when there was no tree, and nothing is sent beside it.
  if (named && detail::_sdk_read_contract_uses_filters_only(contract)) {
    scope.filters = detail::_filters_with_root_scope_ids(tree.value_or(detail::FilterMap{}), who);
    return scope;
  }
  // Otherwise the tree goes as it is and the ids become named arguments. A read that names nobody
  // sends neither.
  if (tree) scope.filters = Json(std::move(*tree));
  if (named) scope.beside = std::move(who);
  return scope;
}

// The history store is taken from the engine's db once, at construction, and held strongly.
InProcessRoad::InProcessRoad(const std::shared_ptr<AsyncMemory>& engine) : engine_(engine), history_(engine->db()) {}

std::shared_ptr<AsyncMemory> InProcessRoad::engine() const {
  auto memory = engine_.lock();
  // Once the client has released the engine, the lock fails and every operation throws here.
  if (!memory) throw zelk::RuntimeError("Mem0 SDK engine is not built");
  return memory;
}

// Only get is set; every other capability keeps its default.
Caps InProcessRoad::caps() const { return {.get = true}; }

aio::Task<zelk::JsonAnswer> InProcessRoad::add_lane(AddLane lane) {
  std::shared_ptr<AsyncMemory> memory = engine();
  zelk::mem0::AddOptions options{.user_id = std::move(lane.who.user_id),
                                 .agent_id = std::move(lane.who.agent_id),
                                 .infer = lane.infer,
                                 .prompt = std::move(lane.instruction)};
  // Empty metadata leaves the option unset.
  if (!lane.metadata.empty()) options.metadata = std::move(lane.metadata);
  co_return zelk::JsonAnswer{co_await memory->add(list_of(std::move(lane.messages)), std::move(options))};
}

aio::Task<zelk::JsonAnswer> InProcessRoad::search_memories(Search search) {
  std::shared_ptr<AsyncMemory> memory = engine();
  zelk::mem0::SearchOptions options{.threshold = search.threshold, .rerank = search.rerank};
  scope_the_read(*memory, search.filters, std::move(search.who), options);
  (counts_by_top_k(*memory) ? options.top_k : options.limit) = search.top_k;
  co_return zelk::JsonAnswer{co_await memory->search(std::move(search.query), std::move(options))};
}

aio::Task<zelk::JsonAnswer> InProcessRoad::list_page(ListPage page) {
  std::shared_ptr<AsyncMemory> memory = engine();
  // The engine lists from the start: a later page reads up to its end and keeps its window.
  const std::int64_t size = std::max<std::int64_t>(page.page_size.value_or(100), 0);
  const std::int64_t skipped = std::max<std::int64_t>(page.page.value_or(1) - 1, 0) * size;
  zelk::mem0::GetAllOptions options;
  scope_the_read(*memory, page.filters, std::move(page.who), options);
  (counts_by_top_k(*memory) ? options.top_k : options.limit) = skipped + size;
  Json answer = co_await memory->get_all(std::move(options));
  // The rows are either under "results" or are the answer itself. The window replaces them in
  // place, so the answer keeps its outer shape.
  Json* rows = answer.is_object() && answer.contains("results") ? &answer["results"] : &answer;
  // Rows that are not an array are returned untouched.
  if (rows->is_array()) {
    Json window = Json::array();
    for (std::size_t i = static_cast<std::size_t>(skipped); i < rows->size(); ++i) window.push_back(std::move((*rows)[i]));
    *rows = std::move(window);
  }
  co_return zelk::JsonAnswer{std::move(answer)};
}

aio::Task<Json> InProcessRoad::list_window(Json filters, std::int64_t limit, std::int64_t offset) {
  std::shared_ptr<AsyncMemory> memory = engine();
  std::shared_ptr<zelk::mem0::VectorStoreBase> store = memory->vector_store();
  if (!store) throw zelk::AttributeError("'AsyncMemory' object has no attribute 'vector_store'");
  const zelk::mem0::StoreCaps caps = store->caps();
  const bool by_top_k = caps.count == zelk::mem0::CountName::TOP_K;
  // A store that can start at an offset is asked for exactly limit rows. The count goes in the
  // fourth argument (top_k) or the second (limit).
  if (caps.list_offset) {
    auto answer = co_await (by_top_k ? store->list(filters, std::nullopt, offset, limit)
                                     : store->list(filters, limit, offset, std::nullopt));
    co_return detail::_format_vector_store_list_results(std::move(answer));
  }
  // Example: offset 200 with limit 100 reads 300 rows and keeps rows 200 to 299. A negative offset
  // starts the window at row 0.
  const std::int64_t count = saturating_add(offset, limit);
  auto answer = co_await (by_top_k ? store->list(filters, std::nullopt, std::nullopt, count)
                                   : store->list(filters, count, std::nullopt, std::nullopt));
  Json rows = detail::_format_vector_store_list_results(std::move(answer));
  Json window = Json::array();
  for (std::int64_t i = std::max<std::int64_t>(offset, 0); i < count && i < static_cast<std::int64_t>(rows.size()); ++i)
    window.push_back(std::move(rows[static_cast<std::size_t>(i)]));
  co_return window;
}

aio::Task<std::set<std::string>> InProcessRoad::delete_targets(std::vector<SDKDeleteTarget> targets) {
  std::shared_ptr<AsyncMemory> memory = engine();
  // A bulk answer is final even when empty: its deletes may have been applied.
  if (targets.size() >= MIN_BULK_DELETE_TARGETS) {
    // An empty result from the bulk path means the bulk path was not taken, so the ids are deleted
    // one by one below.
    if (auto completed = co_await try_bulk_delete_sdk_targets(memory, targets)) co_return std::move(*completed);
  }
  std::vector<std::string> ids;
  ids.reserve(targets.size());
  for (const auto& target : targets) ids.push_back(target.memory_id);
  co_return co_await _delete_sdk_memory_ids_in_bounded_batches(std::move(memory), std::move(ids));
}

aio::Task<Json> InProcessRoad::update_memory(Update update) {
  std::shared_ptr<AsyncMemory> memory = engine();
  std::optional<std::string> text;
  // A missing or null text sends no text. A text that is not a string is sent as its zelk::py::str
  // form.
  if (update.text && !update.text->is_null())
    text = update.text->is_string() ? update.text->get<std::string>() : zelk::py::str(*update.text);
  co_return co_await memory->update(std::move(update.memory_id), std::move(text), std::move(update.metadata));
}

aio::Task<Json> InProcessRoad::delete_memories(std::vector<Json> memory_ids) {
  std::shared_ptr<AsyncMemory> memory = engine();
  std::int64_t deleted = 0;
  Json errors = Json::array();
  for (const auto& id : memory_ids) {
    try {
      // Each id is turned into text with zelk::py::str. Only zelk::Error is collected; any other
      // exception ends the loop.
      co_await memory->delete_(zelk::py::str(id));
      ++deleted;
    } catch (const zelk::Error& error) {
      errors.push_back(Json{{"id", id}, {"error", error.what()}});
    }
  }
  // Example: three ids with one failing give {"deleted":2,"errors":[{"id":...,"error":...}]}.
  Json result{{"deleted", deleted}};
  if (!errors.empty()) result["errors"] = std::move(errors);
  co_return result;
}

aio::Task<Json> InProcessRoad::get_memory(std::string memory_id) {
  std::shared_ptr<AsyncMemory> memory = engine();
  co_return co_await memory->get(std::move(memory_id));
}

}  // namespace zelk_memory::clients::mem0::sdk
