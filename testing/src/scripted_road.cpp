#include <zelk_testing/scripted_road.hpp>

#include <algorithm>

#include <zelk/aio/sleep.hpp>

namespace zelk::testing {

ScriptedRoad::ScriptedRoad(bool offers_delete_all)
    : offers_delete_all_(offers_delete_all) {}

ScriptedRoad& ScriptedRoad::answer(const std::string& operation, zelk::Json answer) {
  queued_[operation].emplace_back(std::move(answer));
  return *this;
}

ScriptedRoad& ScriptedRoad::fail_with(const std::string& operation, std::exception_ptr error) {
  queued_[operation].emplace_back(std::move(error));
  return *this;
}

ScriptedRoad& ScriptedRoad::on(const std::string& operation, Handler handler) {
  handlers_[operation] = std::move(handler);
  return *this;
}

ScriptedRoad::Handler ScriptedRoad::paged(std::vector<zelk::Json> rows) {
  return [rows = std::move(rows)](const zelk::Json& arguments) {
    const auto page = arguments.value("page", std::int64_t{1});
    const auto size = arguments.value("page_size", std::int64_t{100});
    zelk::Json results = zelk::Json::array();
    const auto first = static_cast<std::size_t>(std::max<std::int64_t>(0, (page - 1) * size));
    for (std::size_t i = first; i < rows.size() && i < first + static_cast<std::size_t>(size); ++i) {
      results.push_back(rows[i]);
    }
    return zelk::Json{{"results", results}};
  };
}

std::vector<zelk::Json> ScriptedRoad::calls_of(std::string_view operation) const {
  std::vector<zelk::Json> out;
  for (const auto& call : calls_) {
    if (call.operation == operation) out.push_back(call.arguments);
  }
  return out;
}

std::size_t ScriptedRoad::count(std::string_view operation) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

std::vector<std::string> ScriptedRoad::operations() const {
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.operation);
  return out;
}

aio::Task<zelk::Json> ScriptedRoad::respond(std::string operation, zelk::Json arguments) {
  calls_.push_back({operation, arguments});
  co_await aio::sleep(0);
  auto queued = queued_.find(operation);
  if (queued != queued_.end() && !queued->second.empty()) {
    Scripted next = std::move(queued->second.front());
    queued->second.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
    co_return std::get<zelk::Json>(std::move(next));
  }
  auto handler = handlers_.find(operation);
  if (handler != handlers_.end()) co_return handler->second(arguments);
  co_return zelk::Json(nullptr);
}

aio::Task<zelk::JsonAnswer> ScriptedRoad::respond_rows(std::string operation, zelk::Json arguments) {
  co_return zelk::JsonAnswer{co_await respond(std::move(operation), std::move(arguments))};
}

namespace mem0_port = zelk_memory::clients::mem0;

mem0_port::Caps ScriptedRoad::caps() const {
  return {.delete_all = offers_delete_all_,
          .read_page_error = page_error_reader ? page_error_reader : mem0_port::PageRefusalRule(mem0_port::read_http_page_error)};
}

aio::Task<zelk::JsonAnswer> ScriptedRoad::add_lane(mem0_port::AddLane lane) {
  return respond_rows("add", mem0_port::add_arguments(std::move(lane)));
}
aio::Task<zelk::JsonAnswer> ScriptedRoad::search_memories(mem0_port::Search search) {
  return respond_rows("search", mem0_port::search_arguments(std::move(search)));
}
aio::Task<zelk::JsonAnswer> ScriptedRoad::list_page(mem0_port::ListPage page) {
  return respond_rows("get_all", mem0_port::list_arguments(std::move(page)));
}
aio::Task<zelk::Json> ScriptedRoad::update_memory(mem0_port::Update update) {
  return respond("update", mem0_port::update_arguments(std::move(update)));
}
aio::Task<zelk::Json> ScriptedRoad::delete_memories(std::vector<zelk::Json> memory_ids) {
  return respond("batch_delete", mem0_port::delete_arguments(std::move(memory_ids)));
}
aio::Task<zelk::Json> ScriptedRoad::delete_all_memories(mem0_port::Identity who) {
  if (!offers_delete_all_) return Road::delete_all_memories(std::move(who));
  return respond("delete_all", mem0_port::delete_all_arguments(std::move(who)));
}

}  // namespace zelk::testing
