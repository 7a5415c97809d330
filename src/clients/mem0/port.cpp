#include "clients/mem0/port.hpp"

#include <zelk/errors.hpp>
#include <zelk/http/errors.hpp>

namespace zelk_memory::clients::mem0 {

using zelk::Json;

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

template <class Number>
Json number_or_null(const std::optional<Number>& number) {
  return number ? Json(*number) : Json(nullptr);
}

}  // namespace

aio::Task<Json> Road::delete_all_memories(Identity) {
  throw zelk::AttributeError("engine client has no attribute 'delete_all'");
  co_return Json();
}

aio::Task<Json> Road::get_memory(std::string) {
  throw zelk::AttributeError("engine client has no attribute 'get'");
  co_return Json();
}

Json add_arguments(AddLane lane) {
  // Room for every member up front: a growing map copies the messages it already holds.
  Json arguments = Json::object();
  arguments.get_ref<Json::object_t&>().reserve(11);
  Json messages = Json::array();
  messages.get_ref<Json::array_t&>().reserve(lane.messages.size());
  for (auto& message : lane.messages) messages.push_back(std::move(message));
  arguments["messages"] = std::move(messages);
  arguments["version"] = ENGINE_API_VERSION;
  arguments["output_format"] = ENGINE_OUTPUT_FORMAT;
  arguments["infer"] = lane.infer;
  arguments["prompt"] = text_or_null(lane.instruction);
  arguments["async_mode"] = false;
  arguments["custom_instructions"] = text_or_null(lane.instruction);
  arguments["metadata"] = std::move(lane.metadata);
  if (lane.who.user_id) arguments["user_id"] = std::move(*lane.who.user_id);
  if (lane.who.agent_id) arguments["agent_id"] = std::move(*lane.who.agent_id);
  if (lane.app_id) arguments["app_id"] = std::move(*lane.app_id);
  return arguments;
}

Json search_arguments(Search search) {
  Json arguments = Json::object();
  arguments.get_ref<Json::object_t&>().reserve(6);
  arguments["query"] = std::move(search.query);
  arguments["version"] = ENGINE_API_VERSION;
  arguments["top_k"] = number_or_null(search.top_k);
  arguments["threshold"] = number_or_null(search.threshold);
  arguments["filters"] = std::move(search.filters);
  arguments["rerank"] = search.rerank;
  return arguments;
}

Json list_arguments(ListPage page) {
  Json arguments = Json::object();
  arguments.get_ref<Json::object_t&>().reserve(4);
  arguments["page"] = number_or_null(page.page);
  arguments["page_size"] = number_or_null(page.page_size);
  arguments["filters"] = std::move(page.filters);
  arguments["version"] = ENGINE_API_VERSION;
  return arguments;
}

Json update_arguments(Update update) {
  Json arguments = Json::object();
  arguments["memory_id"] = std::move(update.memory_id);
  if (update.text) arguments["text"] = std::move(*update.text);
  if (update.metadata) arguments["metadata"] = std::move(*update.metadata);
  return arguments;
}

Json delete_arguments(std::vector<Json> memory_ids) {
  Json memories = Json::array();
  for (auto& id : memory_ids) memories.push_back(Json{{"memory_id", std::move(id)}});
  return memories;
}

Json delete_all_arguments(Identity who) {
  return Json{{"user_id", text_or_null(who.user_id)}, {"agent_id", text_or_null(who.agent_id)}};
}

std::optional<PageRefusal> read_http_page_error(const std::exception& error, std::int64_t page) {
  const auto* status_error = dynamic_cast<const zelk::http::HTTPStatusError*>(&error);
  if (status_error == nullptr) return std::nullopt;
  const int status = status_error->response().status;
  if (status == 404 && page > 1) {
    return PageRefusal{.end_of_pages = true,
                       .message = "get_all returned HTTP " + std::to_string(status) + " on page " +
                                  std::to_string(page) + "; end of paginated results."};
  }
  return PageRefusal{.end_of_pages = false,
                     .message = "HTTP error " + std::to_string(status) + " at page " + std::to_string(page) + ": " +
                                status_error->response().body};
}

}  // namespace zelk_memory::clients::mem0
