#include <zelk/mem0/client/main.hpp>

#include <mutex>
#include <utility>

#include <zelk/env.hpp>
#include <zelk/http/client.hpp>
#include <zelk/http/url.hpp>
#include <zelk/mem0/client/utils.hpp>
#include <zelk/errors.hpp>
#include <zelk/fixed_text_json.hpp>

namespace zelk::mem0 {

using zelk::Json;
namespace http = zelk::http;
namespace aio = zelk::aio;

namespace detail {

struct PlatformState {
  std::string api_key;
  std::string host;
  std::shared_ptr<http::Client> client;
  // An add sends the caller's extraction instruction twice; it is escaped once per text.
  FixedTextJsonWriter body_writer{{"prompt", "custom_instructions"}};

  // Given at construction or learned from the platform; guarded because requests may run on
  // several event loops at once.
  mutable std::mutex mutex;
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;

  std::optional<std::pair<std::string, std::string>> org_project() const {
    std::lock_guard lock(mutex);
    if (!org_id || !project_id) return std::nullopt;
    return std::make_pair(*org_id, *project_id);
  }
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::PlatformState>;

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void require_object(const Json& arguments, const char* operation) {
  if (!arguments.is_object()) {
    throw zelk::TypeError(std::string(operation) + "() takes named arguments as a JSON object");
  }
}

// The members of `arguments` that do not hold null, in their order, without `skip`.
Json named(const Json& arguments, std::initializer_list<std::string_view> skip = {}) {
  Json kept = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (value.is_null()) continue;
    bool skipped = false;
    for (auto name : skip) skipped = skipped || key == name;
    if (!skipped) kept[key] = value;
  }
  return kept;
}

http::QueryParams org_project_params(const State& state) {
  http::QueryParams params;
  if (auto pair = state->org_project()) {
    params.emplace_back("org_id", pair->first);
    params.emplace_back("project_id", pair->second);
  }
  return params;
}

aio::Task<http::Response> send_request(State state, std::string method, std::string path, http::QueryParams params,
                                       std::optional<Json> body) {
  http::Request request{.method = std::move(method), .path = std::move(path), .params = std::move(params)};
  if (body) request.json_body(state->body_writer.dump(*body));
  http::Response response = co_await state->client->request(std::move(request));
  response.raise_for_status();
  co_return response;
}

aio::Task<Json> send(State state, std::string method, std::string path, http::QueryParams params,
                     std::optional<Json> body) {
  return decoded(send_request(std::move(state), std::move(method), std::move(path), std::move(params),
                              std::move(body)));
}

// The answers of add, search and get_all are decoded by the caller, whole or without their
// empty rows.
aio::Task<http::Response> add_call(State state, Json arguments) {
  require_object(arguments, "add");
  check_argument_trees(arguments);
  auto messages = arguments.find("messages");
  if (messages == arguments.end()) throw zelk::TypeError("add() missing required argument: 'messages'");
  Json body = Json::object();
  body["messages"] = std::move(*messages);
  for (auto member = arguments.begin(); member != arguments.end(); ++member) {
    if (member.key() != "messages" && !member->is_null()) body[member.key()] = std::move(*member);
  }
  if (!body.contains("version")) body["version"] = "v2";
  co_return co_await send_request(state, "POST", "v1/memories/", org_project_params(state), std::move(body));
}

aio::Task<http::Response> search_call(State state, Json arguments) {
  require_object(arguments, "search");
  check_argument_trees(arguments);
  co_return co_await send_request(state, "POST", "v2/memories/search/", org_project_params(state),
                          named(arguments));
}

aio::Task<http::Response> get_all_call(State state, Json arguments) {
  require_object(arguments, "get_all");
  check_argument_trees(arguments);
  http::QueryParams params = org_project_params(state);
  for (const char* key : {"page", "page_size"}) {
    auto it = arguments.find(key);
    if (it != arguments.end() && !it->is_null()) params.emplace_back(key, query_param_value(*it));
  }
  co_return co_await send_request(state, "POST", "v2/memories/", std::move(params),
                          named(arguments, {"page", "page_size"}));
}

aio::Task<Json> update_call(State state, Json arguments) {
  require_object(arguments, "update");
  check_argument_trees(arguments);
  auto memory_id = arguments.find("memory_id");
  if (memory_id == arguments.end() || memory_id->is_null()) {
    throw zelk::TypeError("update() missing required argument: 'memory_id'");
  }
  Json body = Json::object();
  for (const auto& [key, value] : arguments.items()) {
    if (key == "memory_id") continue;
    if (key != "text" && key != "metadata") {
      throw zelk::TypeError("update() got an unexpected keyword argument '" + key + "'");
    }
    if (!value.is_null()) body[key] = value;
  }
  if (body.empty()) throw zelk::ValueError("Either text or metadata must be provided for update.");
  std::string path = "v1/memories/" + http::percent_encode_path_segment(query_param_value(*memory_id)) + "/";
  co_return co_await send(state, "PUT", std::move(path), org_project_params(state), std::move(body));
}

aio::Task<Json> batch_delete_call(State state, Json memories) {
  if (!memories.is_array()) throw zelk::TypeError("batch_delete() takes a list of {\"memory_id\": …} maps");
  co_return co_await send(state, "DELETE", "v1/batch/", org_project_params(state),
                          Json{{"memories", std::move(memories)}});
}

aio::Task<Json> delete_all_call(State state, Json arguments) {
  require_object(arguments, "delete_all");
  http::QueryParams params;
  const Json given = named(arguments);
  for (const auto& [key, value] : given.items()) params.emplace_back(key, query_param_value(value));
  // Without an identifier the platform would take the whole project.
  if (params.empty()) throw zelk::ValueError("delete_all requires at least one identifier");
  http::QueryParams all = org_project_params(state);
  all.insert(all.end(), params.begin(), params.end());
  co_return co_await send(state, "DELETE", "v1/memories/", std::move(all), std::nullopt);
}

// The organisation and project of the key: as configured, else as the platform reports them.
aio::Task<std::pair<std::string, std::string>> resolve_org_project(State state) {
  if (auto pair = state->org_project()) co_return *pair;
  Json answer = co_await send(state, "GET", "v1/ping/", {}, std::nullopt);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto org_id = text_of("org_id");
  auto project_id = text_of("project_id");
  if (!org_id || !project_id) {
    throw zelk::ValueError("org_id and project_id must be set to access project operations");
  }
  {
    std::lock_guard lock(state->mutex);
    state->org_id = org_id;
    state->project_id = project_id;
  }
  co_return std::make_pair(*org_id, *project_id);
}

aio::Task<Json> project_get_call(State state) {
  auto [org_id, project_id] = co_await resolve_org_project(state);
  std::string path = "api/v1/orgs/organizations/" + http::percent_encode_path_segment(org_id) +
                     "/projects/" + http::percent_encode_path_segment(project_id) + "/";
  co_return co_await send(state, "GET", std::move(path), {}, std::nullopt);
}

State make_state(std::optional<std::string> api_key, AsyncMemoryClientOptions options) {
  auto state = std::make_shared<detail::PlatformState>();
  state->api_key = non_empty(api_key) ? *api_key : zelk::getenv_nonempty("MEM0_API_KEY").value_or("");
  if (state->api_key.empty()) throw zelk::ValueError(API_KEY_MISSING_MESSAGE);
  state->host = without_trailing_slashes(
      non_empty(options.host) ? *options.host : zelk::getenv_nonempty("MEM0_API_HOST").value_or(DEFAULT_API_HOST));
  http::Headers headers{{"Authorization", "Token " + state->api_key}};
  if (options.client) {
    state->client = std::move(options.client);
    state->client->set_base_url(state->host);
    state->client->update_headers(headers);
  } else {
    state->client = std::make_shared<http::Client>(http::ClientOptions{
        .base_url = state->host,
        .headers = std::move(headers),
        .timeout_seconds = DEFAULT_API_TIMEOUT_SECONDS,
        .follow_redirects = false,
    });
  }
  if (non_empty(options.org_id)) state->org_id = options.org_id;
  if (non_empty(options.project_id)) state->project_id = options.project_id;
  return state;
}

}  // namespace

AsyncProject::AsyncProject(std::shared_ptr<detail::PlatformState> state) : state_(std::move(state)) {}

aio::Task<Json> AsyncProject::get() const { return api_error_handler("project.get", project_get_call(state_)); }

AsyncMemoryClient::AsyncMemoryClient(std::optional<std::string> api_key, AsyncMemoryClientOptions options)
    : state_(make_state(std::move(api_key), std::move(options))), project(state_) {}

AsyncMemoryClient::~AsyncMemoryClient() = default;

const std::string& AsyncMemoryClient::api_key() const noexcept { return state_->api_key; }
const std::string& AsyncMemoryClient::host() const noexcept { return state_->host; }

aio::Task<Json> AsyncMemoryClient::add(Json arguments) const {
  return api_error_handler("add", decoded(add_call(state_, arguments)));
}

aio::Task<Json> AsyncMemoryClient::search(Json arguments) const {
  return api_error_handler("search", decoded(search_call(state_, arguments)));
}

aio::Task<Json> AsyncMemoryClient::get_all(Json arguments) const {
  return api_error_handler("get_all", decoded(get_all_call(state_, arguments)));
}

aio::Task<JsonAnswer> AsyncMemoryClient::add_rows(Json arguments) const {
  return api_error_handler("add", decoded_rows(add_call(state_, arguments), AnswerRows::RESULTS));
}

aio::Task<JsonAnswer> AsyncMemoryClient::search_rows(Json arguments) const {
  return api_error_handler("search", decoded_rows(search_call(state_, arguments), AnswerRows::RESULTS_OR_LIST));
}

aio::Task<JsonAnswer> AsyncMemoryClient::get_all_rows(Json arguments) const {
  return api_error_handler("get_all", decoded_rows(get_all_call(state_, arguments), AnswerRows::RESULTS_OR_LIST));
}

aio::Task<Json> AsyncMemoryClient::update(Json arguments) const {
  return api_error_handler("update", update_call(state_, arguments));
}

aio::Task<Json> AsyncMemoryClient::batch_delete(Json memories) const {
  return api_error_handler("batch_delete", batch_delete_call(state_, std::move(memories)));
}

aio::Task<Json> AsyncMemoryClient::delete_all(Json arguments) const {
  return api_error_handler("delete_all", delete_all_call(state_, arguments));
}

}  // namespace zelk::mem0
