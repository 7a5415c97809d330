#include "clients/mem0/sdk/mem0_sdk_client_road.hpp"

#include <algorithm>

#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include "clients/mem0/sdk/detail/sdk_filters.hpp"

namespace zelk_memory::clients::mem0::sdk {

using zelk::Json;
using zelk::mem0::AsyncMemory;

namespace {

Json list_of(std::vector<Json> rows) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(rows.size());
  for (auto& row : rows) list.push_back(std::move(row));
  return list;
}

std::optional<Json> engine_filters(const Json& filters) {
  if (!zelk::py::truthy(filters)) return std::nullopt;
  return detail::_to_sdk_filters_impl(filters, 0);
}

bool counts_by_top_k(const AsyncMemory& memory) {
  return detail::_sdk_result_count_param_name(memory.read_contract()) == detail::SDK_READ_COUNT_PARAM_TOP_K;
}

}  // namespace

InProcessRoad::InProcessRoad(const std::shared_ptr<AsyncMemory>& engine) : engine_(engine), history_(engine->db()) {}

std::shared_ptr<AsyncMemory> InProcessRoad::engine() const {
  auto memory = engine_.lock();
  if (!memory) throw zelk::RuntimeError("Mem0 SDK engine is not built");
  return memory;
}

Caps InProcessRoad::caps() const { return {.get = true}; }

aio::Task<zelk::JsonAnswer> InProcessRoad::add_lane(AddLane lane) {
  std::shared_ptr<AsyncMemory> memory = engine();
  zelk::mem0::AddOptions options{.user_id = std::move(lane.who.user_id),
                                 .agent_id = std::move(lane.who.agent_id),
                                 .infer = lane.infer,
                                 .prompt = std::move(lane.instruction)};
  if (!lane.metadata.empty()) options.metadata = std::move(lane.metadata);
  co_return zelk::JsonAnswer{co_await memory->add(list_of(std::move(lane.messages)), std::move(options))};
}

aio::Task<zelk::JsonAnswer> InProcessRoad::search_memories(Search search) {
  std::shared_ptr<AsyncMemory> memory = engine();
  zelk::mem0::SearchOptions options{.filters = engine_filters(search.filters),
                                    .threshold = search.threshold,
                                    .rerank = search.rerank};
  (counts_by_top_k(*memory) ? options.top_k : options.limit) = search.top_k;
  co_return zelk::JsonAnswer{co_await memory->search(std::move(search.query), std::move(options))};
}

aio::Task<zelk::JsonAnswer> InProcessRoad::list_page(ListPage page) {
  std::shared_ptr<AsyncMemory> memory = engine();
  // The engine lists from the start: a later page reads up to its end and keeps its window.
  const std::int64_t size = std::max<std::int64_t>(page.page_size.value_or(100), 0);
  const std::int64_t skipped = std::max<std::int64_t>(page.page.value_or(1) - 1, 0) * size;
  zelk::mem0::GetAllOptions options{.filters = engine_filters(page.filters)};
  (counts_by_top_k(*memory) ? options.top_k : options.limit) = skipped + size;
  Json answer = co_await memory->get_all(std::move(options));
  Json* rows = answer.is_object() && answer.contains("results") ? &answer["results"] : &answer;
  if (rows->is_array()) {
    Json window = Json::array();
    for (std::size_t i = static_cast<std::size_t>(skipped); i < rows->size(); ++i) window.push_back(std::move((*rows)[i]));
    *rows = std::move(window);
  }
  co_return zelk::JsonAnswer{std::move(answer)};
}

aio::Task<Json> InProcessRoad::update_memory(Update update) {
  std::shared_ptr<AsyncMemory> memory = engine();
  std::optional<std::string> text;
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
      co_await memory->delete_(zelk::py::str(id));
      ++deleted;
    } catch (const zelk::Error& error) {
      errors.push_back(Json{{"id", id}, {"error", error.what()}});
    }
  }
  Json result{{"deleted", deleted}};
  if (!errors.empty()) result["errors"] = std::move(errors);
  co_return result;
}

aio::Task<Json> InProcessRoad::get_memory(std::string memory_id) {
  std::shared_ptr<AsyncMemory> memory = engine();
  co_return co_await memory->get(std::move(memory_id));
}

}  // namespace zelk_memory::clients::mem0::sdk
