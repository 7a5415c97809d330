#include <zelk_testing/scripted_engine_client.hpp>

#include <algorithm>

#include <zelk/aio/sleep.hpp>
#include "clients/mem0/http/mem0_client.hpp"

namespace zelk::testing {

ScriptedEngineClient::ScriptedEngineClient(bool offers_delete_all)
    : offers_delete_all_(offers_delete_all) {}

ScriptedEngineClient& ScriptedEngineClient::answer(const std::string& operation, zelk::Json answer) {
  queued_[operation].emplace_back(std::move(answer));
  return *this;
}

ScriptedEngineClient& ScriptedEngineClient::fail_with(const std::string& operation,
                                                      std::exception_ptr error) {
  queued_[operation].emplace_back(std::move(error));
  return *this;
}

ScriptedEngineClient& ScriptedEngineClient::on(const std::string& operation, Handler handler) {
  handlers_[operation] = std::move(handler);
  return *this;
}

ScriptedEngineClient::Handler ScriptedEngineClient::paged(std::vector<zelk::Json> rows) {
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

std::vector<zelk::Json> ScriptedEngineClient::calls_of(std::string_view operation) const {
  std::vector<zelk::Json> out;
  for (const auto& call : calls_) {
    if (call.operation == operation) out.push_back(call.arguments);
  }
  return out;
}

std::size_t ScriptedEngineClient::count(std::string_view operation) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const Call& call) { return call.operation == operation; }));
}

std::vector<std::string> ScriptedEngineClient::operations() const {
  std::vector<std::string> out;
  for (const auto& call : calls_) out.push_back(call.operation);
  return out;
}

aio::Task<zelk::Json> ScriptedEngineClient::respond(std::string operation, zelk::Json arguments) {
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

aio::Task<zelk::Json> ScriptedEngineClient::add(zelk::Json arguments) {
  return respond("add", std::move(arguments));
}
aio::Task<zelk::Json> ScriptedEngineClient::search(zelk::Json arguments) {
  return respond("search", std::move(arguments));
}
aio::Task<zelk::Json> ScriptedEngineClient::get_all(zelk::Json arguments) {
  return respond("get_all", std::move(arguments));
}
aio::Task<zelk::Json> ScriptedEngineClient::update(zelk::Json arguments) {
  return respond("update", std::move(arguments));
}
aio::Task<zelk::Json> ScriptedEngineClient::batch_delete(zelk::Json memories) {
  return respond("batch_delete", std::move(memories));
}
aio::Task<zelk::Json> ScriptedEngineClient::delete_all(zelk::Json arguments) {
  if (!offers_delete_all_) return EngineClient::delete_all(std::move(arguments));
  return respond("delete_all", std::move(arguments));
}

std::optional<zelk_memory::clients::mem0::core::PageRefusal> ScriptedEngineClient::read_page_error(
    const std::exception& error, std::int64_t page) const {
  if (page_error_reader) return page_error_reader(error, page);
  return zelk_memory::clients::mem0::http::detail::read_http_page_error(error, page);
}

}  // namespace zelk::testing
