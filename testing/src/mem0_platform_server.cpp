#include <zelk_testing/mem0_platform_server.hpp>

#include <mutex>

#include "mem0_store.hpp"

namespace zelk::testing {

using detail::BadRequest;
using detail::detail_response;
using zelk::Json;

struct Mem0PlatformServer::State : detail::Mem0StandInState {
  explicit State(Mem0PlatformServerOptions options) : options(std::move(options)) {}

  Mem0PlatformServerOptions options;
  std::uint64_t events = 0;

  HttpResponse handle(const HttpRequest& request) override;
  std::string next_event_id() {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-9000-%012llu", static_cast<unsigned long long>(++events));
    return id;
  }
};

namespace {

using Segments = std::vector<std::string>;

Json required_filters(const Json& body) {
  auto it = body.find("filters");
  Json filters = detail::filter_tree(it == body.end() ? nullptr : &*it);
  if (filters.is_null()) throw BadRequest("filters are required");
  return filters;
}

}  // namespace

HttpResponse Mem0PlatformServer::State::handle(const HttpRequest& request) {
  if (auto refused = detail::refuse_unauthorised(request, options.api_key)) return *refused;
  const Segments segments = request.path_segments();
  const std::string& method = request.method;

  return detail::serve([&]() -> HttpResponse {
    std::lock_guard lock(mutex);

    if (segments == Segments{"v1", "ping"} && method == "GET") {
      return HttpResponse::json(Json{{"status", "ok"},
                                     {"org_id", options.org_id},
                                     {"project_id", options.project_id},
                                     {"user_email", "user@example.com"}});
    }

    if (segments.size() == 7 && segments[0] == "api" && segments[1] == "v1" && segments[2] == "orgs" &&
        segments[3] == "organizations" && segments[5] == "projects" && method == "GET") {
      if (segments[4] != options.org_id || segments[6] != options.project_id) {
        return detail_response(404, "Project not found");
      }
      return HttpResponse::json(options.project);
    }

    if (segments == Segments{"v1", "memories"}) {
      if (method == "POST") {
        Json body = detail::json_body(request);
        Json added = store.add(body, extractor);
        auto async_mode = body.find("async_mode");
        if (async_mode != body.end() && async_mode->is_boolean() && async_mode->get<bool>()) {
          return HttpResponse::json(Json{{"message", "Memory processing has been queued for background execution"},
                                         {"status", "PENDING"},
                                         {"event_id", next_event_id()}});
        }
        return HttpResponse::json(Json{{"results", added}});
      }
      if (method == "DELETE") {
        Json identity = Json::object();
        for (const auto& key : detail::Mem0Store::identity_keys()) {
          if (auto value = request.query_value(key)) identity[key] = *value;
        }
        if (identity.empty()) throw BadRequest("At least one filter is required to delete all memories.");
        store.erase_rows(store.select(nullptr, identity));
        return HttpResponse::json(
            Json{{"message", "Delete in progress. This may take some time."}, {"event_id", next_event_id()}});
      }
      return detail_response(405, "Method Not Allowed");
    }

    if (segments == Segments{"v2", "memories"} && method == "POST") {
      Json body = detail::json_body(request);
      auto rows = store.select(required_filters(body), Json::object());
      const std::int64_t page = detail::int_param(request, "page").value_or(1);
      const std::int64_t page_size = detail::int_param(request, "page_size").value_or(100);
      if (page_size < 1) throw BadRequest("page_size must be at least 1");
      const auto count = static_cast<std::int64_t>(rows.size());
      const std::int64_t last_page = count == 0 ? 1 : (count + page_size - 1) / page_size;
      if (page < 1 || page > last_page) return detail_response(404, "Invalid page.");
      Json next = page < last_page ? Json("page=" + std::to_string(page + 1)) : Json(nullptr);
      Json previous = page > 1 ? Json("page=" + std::to_string(page - 1)) : Json(nullptr);
      return HttpResponse::json(Json{{"count", count},
                                     {"next", next},
                                     {"previous", previous},
                                     {"results", detail::page_of(rows, page, page_size)}});
    }

    if (segments == Segments{"v2", "memories", "search"} && method == "POST") {
      Json body = detail::json_body(request);
      const std::string query = detail::search_query(body);
      auto rows = store.select(required_filters(body), Json::object());
      Json hits = Json::array();
      for (auto& row : store.search(query, rows, body)) hits.push_back(std::move(row));
      return HttpResponse::json(hits);
    }

    if (segments.size() == 3 && segments[0] == "v1" && segments[1] == "memories" && method == "PUT") {
      Json body = detail::json_body(request);
      std::optional<std::string> text;
      if (auto it = body.find("text"); it != body.end() && it->is_string()) text = it->get<std::string>();
      std::optional<Json> metadata;
      if (auto it = body.find("metadata"); it != body.end() && it->is_object()) metadata = *it;
      if (!text && !metadata) throw BadRequest("Either text or metadata must be provided.");
      auto row = store.update(segments[2], text, metadata);
      return row ? HttpResponse::json(*row) : detail_response(404, "Memory not found");
    }

    if (segments == Segments{"v1", "batch"} && method == "DELETE") {
      Json body = detail::json_body(request);
      auto memories = body.find("memories");
      if (memories == body.end() || !memories->is_array()) throw BadRequest("memories must be a list");
      std::size_t deleted = 0;
      for (const auto& entry : *memories) {
        auto id = entry.is_object() ? entry.find("memory_id") : entry.end();
        if (!entry.is_object() || id == entry.end() || !id->is_string()) throw BadRequest("each entry needs a memory_id");
        if (store.erase(id->get<std::string>())) ++deleted;
      }
      return HttpResponse::json(Json{{"message", "Successfully deleted " + std::to_string(deleted) + " memories"}});
    }

    return detail_response(404, "Not Found");
  });
}

Mem0PlatformServer::Mem0PlatformServer(Mem0PlatformServerOptions options)
    : Mem0StandIn(std::make_shared<State>(options), options.port) {}

void Mem0PlatformServer::set_project(Json project) {
  auto& state = static_cast<State&>(*state_);
  std::lock_guard lock(state.mutex);
  state.options.project = std::move(project);
}

}  // namespace zelk::testing
