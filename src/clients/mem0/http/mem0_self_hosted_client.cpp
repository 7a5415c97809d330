/*
 * Implements the self-hosted Mem0 client, which talks to the server over HTTP. Construction
 * resolves the settings from the options, the environment and stored user data, then either adopts
 * the given HTTP client or builds one. The public operations take named arguments as a JSON
 * object, and the engine's road methods take typed requests. Both kinds build a body or query,
 * fill in identifiers from the arguments, the filters or the default user, and send through
 * _perform and then _send. Every operation runs in a coroutine that keeps a shared pointer to the
 * client as its parameter, so the client stays referenced until that coroutine ends.
 */
#include "clients/mem0/http/mem0_self_hosted_client.hpp"
#include "clients/mem0/http/mem0_client.hpp"

#include <algorithm>
#include <cstdlib>

#include <zelk/py/errors.hpp>
#include <zelk/env.hpp>
#include <zelk/http/client.hpp>
#include <zelk/http/errors.hpp>
#include <zelk/http/redact.hpp>
#include <zelk/http/url.hpp>
#include <zelk/mem0/client/utils.hpp>
#include <zelk/mem0/memory/setup.hpp>
#include <zelk/mem0/memory/telemetry.hpp>
#include <zelk/py/hash.hpp>
#include <zelk/py/str.hpp>
#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/warnings.hpp>
#include "utils/held.hpp"

namespace zelk_memory::clients::mem0::http {

using zelk::Json;

namespace {


// Loading this module prepares the Mem0 package's user configuration, once per process.
[[maybe_unused]] const bool module_loaded = [] {
  zelk::mem0::setup_config();
  return true;
}();

// Absent and empty text are treated alike, so an empty option falls back to the environment or the
// built-in default.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// An empty JSON map with room for `members`: a map that grows copies every value it holds (a
// map's keys are const, so its members cannot move), the messages and filters among them.
Json map_with_room(std::size_t members) {
  Json map = Json::object();
  map.get_ref<Json::object_t&>().reserve(members);
  return map;
}

// Answers null for anything that is not an object, so callers may pass any JSON, including batch
// entries that are plain strings or numbers.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present member counts only if zelk::py::truthy accepts it, whereas not_null keeps any non-null
// value, such as 0 or false.
bool non_blank(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && zelk::py::truthy(*value);
}

bool not_null(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && !value->is_null();
}

// The item path of one memory: the identifier is one percent-encoded segment, so "/", "?"
// or "#" inside it can never change the request target.
// An empty identifier would name the collection itself, and "." or ".." (refused by the
// encoder) a resource above it: each would turn an item request into a bulk one.
std::string item_path(const Json& memory_id) {
  // The identifier is turned into text before the empty check, so ids that are not strings are
  // accepted as well.
  std::string text = zelk::py::str(memory_id);
  if (text.empty()) throw zelk::ValueError("memory_id must not be empty");
  return std::string(API_ENDPOINT_MEMORIES) + "/" + zelk::http::percent_encode_path_segment(text);
}

void require_object(const Json& arguments, const char* operation) {
  if (!arguments.is_object()) {
    throw zelk::TypeError(std::string(operation) + "() takes named arguments as a JSON object");
  }
}

// `arguments` without `name`; the removed value is answered (none when absent).
std::optional<Json> take(Json& arguments, std::string_view name) {
  // Erasing the member matters: later loops over the remaining arguments (the payload in add, the
  // keyword check in update) never see it again.
  auto it = arguments.find(name);
  if (it == arguments.end()) return std::nullopt;
  Json value = std::move(*it);
  arguments.erase(it);
  return value;
}

// The error text follows the wording Python uses for a missing positional argument.
Json required(Json& arguments, std::string_view name, const char* operation) {
  auto value = take(arguments, name);
  if (!value) {
    throw zelk::TypeError(std::string(operation) + "() missing 1 required positional argument: '" +
                          std::string(name) + "'");
  }
  return std::move(*value);
}

}  // namespace

// ---- construction ----

struct AsyncSelfHostedMemoryClient::Settings {
  std::string user_email;
  std::optional<std::string> default_user_id;
  std::string api_key;
  std::string user_id;
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
  std::optional<std::string> default_uid;
  std::optional<std::string> default_agent_id;
  // Shared, because an adopted client stays with its caller too.
  std::shared_ptr<zelk::http::Client> client;
  std::string base_url;
};

AsyncSelfHostedMemoryClient::Settings AsyncSelfHostedMemoryClient::resolve_settings(
    SelfHostedClientOptions options) {
  Settings settings;
  // MEM0_USER_EMAIL applies only when it is set and not empty; otherwise the placeholder is used.
  auto email = zelk::getenv("MEM0_USER_EMAIL");
  settings.user_email = non_empty(email) ? *email : std::string(PLACEHOLDER_USER_EMAIL);
  // The option wins when it is non-empty; otherwise the environment value is used, which may be
  // none.
  settings.default_user_id =
      non_empty(options.default_user_id) ? options.default_user_id : zelk::getenv("MEM0_DEFAULT_USER_ID");
  settings.api_key = non_empty(options.api_key) ? *options.api_key : zelk::getenv("MEM0_API_KEY").value_or("");
  std::string host = non_empty(options.host) ? *options.host : std::string(DEFAULT_HOST);
  // The key is checked only after every source has been tried, so a key from the option or from
  // MEM0_API_KEY both satisfy it.
  if (settings.api_key.empty()) throw zelk::ValueError(std::string(API_KEY_MISSING_ERROR));

  auto stored_user_id = zelk::mem0::get_user_id();
  // When no user id is stored, the MD5 hex of the API key is used, so a given key always maps to
  // the same user id.
  settings.user_id = non_empty(stored_user_id) ? *stored_user_id : zelk::py::md5_hex(settings.api_key);

  std::string prefix = zelk::py::strip(options.api_prefix);
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  while (!host.empty() && host.back() == '/') host.pop_back();
  settings.base_url = host + prefix;

  settings.org_id = std::move(options.org_id);
  settings.project_id = std::move(options.project_id);
  settings.default_uid = std::move(options.default_uid);
  settings.default_agent_id = std::move(options.default_agent_id);

  zelk::http::Headers headers{{"Authorization", std::string(AUTH_TOKEN_PREFIX) + settings.api_key},
                              {std::string(MEM0_USER_ID_HEADER), settings.user_id}};
  // An adopted client is changed in place: its base URL is replaced and these two headers are
  // merged into the ones it already has.
  if (options.client) {
    settings.client = std::move(options.client);
    settings.client->set_base_url(settings.base_url);
    settings.client->update_headers(headers);
  } else {
    // Redirects are not followed, so a redirect response reaches _send, which checks where it
    // points.
    settings.client = std::make_shared<zelk::http::Client>(zelk::http::ClientOptions{
        .base_url = settings.base_url,
        .headers = std::move(headers),
        .timeout_seconds = static_cast<double>(DEFAULT_TIMEOUT),
        .follow_redirects = false,
    });
  }
  return settings;
}

// The settings are resolved before any member exists, so a missing key throws before the telemetry
// event can be sent.
AsyncSelfHostedMemoryClient::AsyncSelfHostedMemoryClient(SelfHostedClientOptions options)
    : AsyncSelfHostedMemoryClient(resolve_settings(std::move(options))) {}

AsyncSelfHostedMemoryClient::AsyncSelfHostedMemoryClient(Settings settings)
    : user_email(std::move(settings.user_email)),
      default_user_id(std::move(settings.default_user_id)),
      api_key(std::move(settings.api_key)),
      user_id(std::move(settings.user_id)),
      org_id(std::move(settings.org_id)),
      project_id(std::move(settings.project_id)),
      default_uid(std::move(settings.default_uid)),
      default_agent_id(std::move(settings.default_agent_id)),
      async_client(std::move(settings.client)),
      base_url_(std::move(settings.base_url)) {
  // The base URL is logged with any credentials embedded in it redacted.
  zelk::mem0::capture_client_event(std::string(TELEMETRY_EVENT_INIT), this,
                               Json{{TELEMETRY_KEY_SYNC_TYPE, SYNC_TYPE_ASYNC},
                                    {TELEMETRY_KEY_BASE_URL, zelk::http::redact_url_credentials(base_url_)}});
}

AsyncSelfHostedMemoryClient::~AsyncSelfHostedMemoryClient() = default;

// ---- identifiers and request parameters ----

Json AsyncSelfHostedMemoryClient::_extract_identifier_from_filters(const Json& maybe_filters) const {
  // Filters that are falsy, fail to parse or parse to null yield no identifiers rather than an
  // error.
  Json ids = Json::object();
  if (!zelk::py::truthy(maybe_filters)) return ids;
  auto parsed = _parse_filters(maybe_filters);
  if (!parsed || parsed->is_null()) return ids;
  _scan_for_identifiers(*parsed, ids);
  return ids;
}

// Identifiers come from three sources, in order: non-blank identifier arguments, then identifiers
// found in the filters, then the default user id when nothing else is present. A key the container
// already holds is never overwritten. For example, kwargs {agent_id:"a", filters naming user_id
// "u"} yields both agent_id and user_id, and the default is not added.
void AsyncSelfHostedMemoryClient::_ensure_identifiers(Json& container, const Json& kwargs) const {
  for (const auto& key : identifier_keys()) {
    if (!container.contains(key) && non_blank(kwargs, key)) container[key] = kwargs.at(key);
  }
  const Json* filters = member(kwargs, "filters");
  const Json found = _extract_identifier_from_filters(filters ? *filters : Json());
  for (const auto& [key, value] : found.items()) {
    if (!container.contains(key)) container[key] = value;
  }
  const auto& keys = identifier_keys();
  bool has_identifier = std::any_of(keys.begin(), keys.end(),
                                    [&](const std::string& key) { return container.contains(key); });
  if (!has_identifier && non_empty(default_user_id)) container["user_id"] = *default_user_id;
}

void AsyncSelfHostedMemoryClient::_validate_identifiers_present(const Json& container,
                                                                std::string_view error_message) {
  const auto& keys = identifier_keys();
  // Only the presence of a key counts here; its value is not inspected.
  bool present = std::any_of(keys.begin(), keys.end(),
                             [&](const std::string& key) { return container.contains(key); });
  if (!present) throw zelk::ValueError(std::string(error_message));
}

void AsyncSelfHostedMemoryClient::_process_scopes(Json& container, const Json& kwargs) {
  // A list of scopes is kept as it is. Any other non-blank value is sent as its zelk::py::str
  // text.
  if (!non_blank(kwargs, "scopes")) return;
  const Json& scopes = kwargs.at("scopes");
  container["scopes"] = scopes.is_array() ? scopes : Json(zelk::py::str(scopes));
}

void AsyncSelfHostedMemoryClient::_extract_common_params(Json& container,
                                                         const std::vector<std::string>& param_keys,
                                                         const Json& kwargs) {
  for (const auto& key : param_keys) {
    // Only absent or null values are skipped, so falsy values such as top_k 0 or rerank false are
    // still sent.
    if (not_null(kwargs, key)) container[key] = kwargs.at(key);
  }
}

Json AsyncSelfHostedMemoryClient::_prepare_payload(Json messages, Json kwargs) {
  // The scopes and identifiers added later included.
  Json payload = map_with_room(1 + (kwargs.is_object() ? kwargs.size() : 0) + 1 + identifier_keys().size());
  payload["messages"] = std::move(messages);
  for (auto member = kwargs.begin(); member != kwargs.end(); ++member) {
    // Null arguments are dropped. The messages cannot be overwritten, because required has already
    // taken them out of kwargs.
    if (!member->is_null()) payload[member.key()] = std::move(*member);
  }
  return payload;
}

// ---- transport ----

Json AsyncSelfHostedMemoryClient::_prepare_params() const {
  // The org and project ids must be given together or not at all. Because every request calls
  // this, a lone one makes each request throw before anything is sent.
  const bool has_org = non_empty(org_id);
  const bool has_project = non_empty(project_id);
  if (has_org && has_project) return Json{{"org_id", *org_id}, {"project_id", *project_id}};
  if (has_org || has_project) throw zelk::ValueError(std::string(ORG_PROJECT_ID_ERROR));
  return Json::object();
}

aio::Task<zelk::http::Response> AsyncSelfHostedMemoryClient::_send(std::string method, std::string path,
                                                                   std::optional<Json> params,
                                                                   std::optional<Json> json) {
  // Leading slashes are removed so the path resolves under the base URL together with its prefix.
  // For example, "/memories/x" becomes "memories/x", and a path made only of slashes becomes
  // empty, because min caps npos at the size.
  path.erase(0, std::min(path.find_first_not_of('/'), path.size()));
  zelk::http::Request request{.method = std::move(method), .path = std::move(path)};
  if (params) {
    for (const auto& [key, value] : params->items()) {
      request.params.emplace_back(key, zelk::mem0::query_param_value(value));
    }
  }
  if (json) request.json_body(body_writer_.dump(*json));
  zelk::http::Response response = co_await async_client->request(std::move(request));
  // A redirect to a plain-http location is refused with the location filled in for "{loc}". Any
  // other response, including other redirects, goes on to raise_for_status.
  if (std::find(std::begin(REDIRECT_STATUS_CODES), std::end(REDIRECT_STATUS_CODES), response.status) !=
      std::end(REDIRECT_STATUS_CODES)) {
    std::string location = response.headers.get("location").value_or("");
    if (location.starts_with("http://")) {
      std::string message(INSECURE_REDIRECT_ERROR_MESSAGE);
      message.replace(message.find("{loc}"), 5, location);
      throw zelk::RuntimeError(message);
    }
  }
  response.raise_for_status();
  co_return response;
}

aio::Task<zelk::http::Response> AsyncSelfHostedMemoryClient::_make_api_request(std::string method,
                                                                              std::string endpoint,
                                                                              std::optional<Json> body) {
  // The org and project query parameters are added to every request made through this path.
  Json params = _prepare_params();
  co_return co_await _send(std::move(method), std::move(endpoint), std::move(params), std::move(body));
}

aio::Task<zelk::http::Response> AsyncSelfHostedMemoryClient::_perform(std::string operation, Prepared request) {
  // HTTP errors are recorded under the operation's name and then rethrown unchanged. Other errors
  // pass through without being recorded.
  try {
    co_return co_await _send(std::move(request.method), std::move(request.path), std::move(request.params),
                             std::move(request.body));
  } catch (const zelk::http::HTTPError& error) {
    zelk::mem0::note_http_failure(operation, error);
    throw;
  }
}

// ---- memory operations ----

aio::Task<Json> AsyncSelfHostedMemoryClient::add(Json arguments) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json arguments) -> aio::Task<Json> {
    require_object(arguments, "add");
    zelk::mem0::check_argument_trees(arguments);
    Json messages = required(arguments, "messages", "add");
    Json& kwargs = arguments;
    auto format = kwargs.find("output_format");
    // An output format that is absent or null gets the default. The legacy "v1.0" is replaced with
    // the default and a deprecation warning is issued.
    if (format == kwargs.end() || format->is_null()) {
      kwargs["output_format"] = DEFAULT_OUTPUT_FORMAT;
    } else if (*format == "v1.0") {
      *format = DEFAULT_OUTPUT_FORMAT;
      zelk::warn_deprecated(std::string(DEPRECATION_WARNING_MESSAGE));
    }
    // The arguments move into the payload, which holds each of them that is not null: the steps
    // that follow read it where they would read the arguments.
    Json body = _prepare_payload(std::move(messages), std::move(kwargs));
    _process_scopes(body, body);
    self->_ensure_identifiers(body, body);
    // _prepare_params runs while the request is being built, so an org/project mismatch throws
    // before anything is sent.
    Prepared request{"POST", std::string(API_ENDPOINT_MEMORIES), self->_prepare_params(), std::move(body)};
    co_return (co_await self->_perform("add", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(arguments));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::search(Json arguments) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json arguments) -> aio::Task<Json> {
    require_object(arguments, "search");
    zelk::mem0::check_argument_trees(arguments);
    // The room covers the remaining arguments, the query and the identifier keys.
    Json body = map_with_room(arguments.size() + 1 + identifier_keys().size());
    body["query"] = required(arguments, "query", "search");
    const Json& kwargs = arguments;
    _extract_common_params(body, {"top_k", "threshold", "version", "keyword", "rerank"}, kwargs);
    _process_scopes(body, kwargs);
    if (not_null(kwargs, "filters")) body["filters"] = kwargs.at("filters");
    self->_ensure_identifiers(body, kwargs);
    // A search needs at least one identifier after the defaults are applied, and the default user
    // id may be the one that satisfies this.
    _validate_identifiers_present(body, SEARCH_IDENTIFIER_ERROR);
    Prepared request{"POST", std::string(API_ENDPOINT_SEARCH), self->_prepare_params(), std::move(body)};
    co_return (co_await self->_perform("search", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(arguments));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::get_all(Json arguments) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json arguments) -> aio::Task<Json> {
    require_object(arguments, "get_all");
    zelk::mem0::check_argument_trees(arguments);
    // Page and page_size are taken out of the arguments and kept only when they are not null.
    auto page = take(arguments, "page");
    auto page_size = take(arguments, "page_size");
    const Json& kwargs = arguments;
    // The query starts from the org and project parameters, and everything else for this GET also
    // travels in the query string, filters included.
    Json query = self->_prepare_params();
    _extract_common_params(query, {"version", "keyword"}, kwargs);
    _process_scopes(query, kwargs);
    if (page && !page->is_null()) query["page"] = *page;
    if (page_size && !page_size->is_null()) query["page_size"] = *page_size;
    if (not_null(kwargs, "filters")) query["filters"] = kwargs.at("filters");
    self->_ensure_identifiers(query, kwargs);
    _validate_identifiers_present(query, GET_ALL_IDENTIFIER_ERROR);
    Prepared request{"GET", std::string(API_ENDPOINT_MEMORIES), std::move(query), std::nullopt};
    co_return (co_await self->_perform("get_all", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(arguments));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::delete_(Json arguments) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json arguments) -> aio::Task<Json> {
    require_object(arguments, "delete");
    zelk::mem0::check_argument_trees(arguments);
    auto memory_id = take(arguments, "memory_id");
    // A truthy memory_id deletes that single memory, and every other argument is then ignored.
    if (memory_id && zelk::py::truthy(*memory_id)) {
      std::string path = item_path(*memory_id);
      Prepared request{"DELETE", std::move(path), self->_prepare_params(), std::nullopt};
      co_return (co_await self->_perform("delete", std::move(request))).json();
    }
    const Json& kwargs = arguments;
    Json query = self->_prepare_params();
    _extract_common_params(query, {"version"}, kwargs);
    _process_scopes(query, kwargs);
    if (not_null(kwargs, "filters")) query["filters"] = kwargs.at("filters");
    self->_ensure_identifiers(query, kwargs);
    // A bulk delete requires at least one identifier, which may be the default user, so it always
    // carries some scope.
    _validate_identifiers_present(query, DELETE_IDENTIFIER_ERROR);
    Prepared request{"DELETE", std::string(API_ENDPOINT_MEMORIES), std::move(query), std::nullopt};
    co_return (co_await self->_perform("delete", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(arguments));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::batch_delete(Json memory_ids) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json memory_ids) -> aio::Task<Json> {
    // A text or a map walks as characters or keys, none of which is an entry.
    if (!memory_ids.is_array() && !memory_ids.is_string() && !memory_ids.is_object()) {
      throw zelk::py::not_iterable_error(memory_ids);
    }
    Json accepted = Json::array();
    if (memory_ids.is_array()) {
      for (const auto& entry : memory_ids) {
        // Entries without a truthy memory_id are skipped silently.
        if (non_blank(entry, "memory_id")) accepted.push_back(entry.at("memory_id"));
      }
    }
    co_return co_await self->delete_each(std::move(accepted));
  }(zelk_memory::utils::held(this), std::move(memory_ids));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::delete_each(Json accepted) {
  // Nothing to delete gives {"deleted": 0, "ids": []} without sending any request.
  if (accepted.empty()) co_return Json{{"deleted", 0}, {"ids", Json::array()}};
  std::int64_t deleted = 0;
  Json errors = Json::array();
  // One request at a time: the server has no batch endpoint, and each request finishes
  // before the next starts.
  for (const auto& memory_id : accepted) {
    try {
      std::string path = item_path(memory_id);
      Json params = _prepare_params();
      // This calls _send directly rather than _perform, so a failure here is not recorded by
      // note_http_failure.
      co_await _send("DELETE", std::move(path), std::move(params));
      ++deleted;
    } catch (const zelk::Error& error) {
      // A failure is recorded against its id and the loop goes on. For example, with three ids
      // where the second fails, the result is deleted 2, ids listing all three, and one errors
      // entry.
      errors.push_back(Json{{"id", memory_id}, {"error", error.what()}});
    }
  }
  // "ids" lists every accepted id, including the ones that failed.
  Json result{{"deleted", deleted}, {"ids", accepted}};
  if (!errors.empty()) result["errors"] = std::move(errors);
  co_return result;
}

aio::Task<Json> AsyncSelfHostedMemoryClient::update(Json arguments) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, Json arguments) -> aio::Task<Json> {
    require_object(arguments, "update");
    zelk::mem0::check_argument_trees(arguments);
    Json memory_id = required(arguments, "memory_id", "update");
    // Only text and metadata are allowed once memory_id has been taken out, and any other argument
    // raises a TypeError, as Python does.
    for (const auto& [key, value] : arguments.items()) {
      if (key != "text" && key != "metadata") {
        throw zelk::TypeError("update() got an unexpected keyword argument '" + key + "'");
      }
    }
    Json body = Json::object();
    if (not_null(arguments, "text")) {
      // The new text is sent under both "text" and "data".
      body["text"] = arguments.at("text");
      body["data"] = arguments.at("text");
    }
    if (not_null(arguments, "metadata")) body["metadata"] = arguments.at("metadata");
    // The telemetry event is sent before the request, so it is sent even when the request fails.
    zelk::mem0::capture_client_event("client.update", self.get(),
                                     Json{{"memory_id", memory_id}, {"sync_type", SYNC_TYPE_ASYNC}});
    Prepared request{"PUT", item_path(memory_id), self->_prepare_params(), std::move(body)};
    co_return (co_await self->_perform("update", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(arguments));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::get(std::string memory_id) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, std::string memory_id) -> aio::Task<Json> {
    Json params = self->_prepare_params();
    // An empty memory_id makes item_path throw ValueError before any request is sent.
    Prepared request{"GET", item_path(Json(memory_id)), std::move(params), std::nullopt};
    co_return (co_await self->_perform("get", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(memory_id));
}

// ---- the engine's road ----

mem0::Caps AsyncSelfHostedMemoryClient::caps() const {
  // resend_text_on_update makes Mem0HttpClient::_handle_update send the stored text again when an
  // update brings no new content. read_http_page_error is the reader for page failures.
  return {.rerank = true, .resend_text_on_update = true, .get = true, .read_page_error = mem0::read_http_page_error};
}

aio::Task<zelk::JsonAnswer> AsyncSelfHostedMemoryClient::add_lane(mem0::AddLane lane) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, mem0::AddLane lane) -> aio::Task<zelk::JsonAnswer> {
    // The lane holds no null and names its scope's identifiers: it is the body as it stands.
    Json body = mem0::add_arguments(std::move(lane));
    zelk::mem0::check_argument_trees(body);
    self->_ensure_identifiers(body, body);
    Prepared request{"POST", std::string(API_ENDPOINT_MEMORIES), self->_prepare_params(), std::move(body)};
    const zelk::http::Response response = co_await self->_perform("add", std::move(request));
    // The answer's rows are read from its results member.
    co_return zelk::parse_json_answer(response.body, zelk::AnswerRows::RESULTS);
  }(zelk_memory::utils::held(this), std::move(lane));
}

aio::Task<zelk::JsonAnswer> AsyncSelfHostedMemoryClient::search_memories(mem0::Search search) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, mem0::Search search) -> aio::Task<zelk::JsonAnswer> {
    // Six covers query, top_k, threshold, version, rerank and filters, plus the identifier keys.
    Json body = map_with_room(6 + identifier_keys().size());
    body["query"] = std::move(search.query);
    if (search.top_k) body["top_k"] = *search.top_k;
    if (search.threshold) body["threshold"] = *search.threshold;
    // The engine always pins the version and always sends rerank, even when it is false.
    body["version"] = mem0::ENGINE_API_VERSION;
    body["rerank"] = search.rerank;
    if (!search.filters.is_null()) body["filters"] = std::move(search.filters);
    zelk::mem0::check_argument_trees(body);
    // The identifiers come from the filter tree, as the server scopes a search by them.
    self->_ensure_identifiers(body, body);
    _validate_identifiers_present(body, SEARCH_IDENTIFIER_ERROR);
    Prepared request{"POST", std::string(API_ENDPOINT_SEARCH), self->_prepare_params(), std::move(body)};
    const zelk::http::Response response = co_await self->_perform("search", std::move(request));
    co_return zelk::parse_json_answer(response.body, zelk::AnswerRows::RESULTS_OR_LIST);
  }(zelk_memory::utils::held(this), std::move(search));
}

aio::Task<zelk::JsonAnswer> AsyncSelfHostedMemoryClient::list_page(mem0::ListPage page) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, mem0::ListPage page) -> aio::Task<zelk::JsonAnswer> {
    // The tree is refused before anything else is looked at.
    Json tree = Json::object();
    tree["filters"] = std::move(page.filters);
    // The filters are checked inside a wrapper object, the same shape in which the other
    // operations check them.
    zelk::mem0::check_argument_trees(tree);
    Json query = self->_prepare_params();
    query["version"] = mem0::ENGINE_API_VERSION;
    if (page.page) query["page"] = *page.page;
    if (page.page_size) query["page_size"] = *page.page_size;
    // Null filters are left out of the query. The identifiers are then looked for in the query's
    // own filters.
    if (!tree["filters"].is_null()) query["filters"] = std::move(tree["filters"]);
    self->_ensure_identifiers(query, query);
    _validate_identifiers_present(query, GET_ALL_IDENTIFIER_ERROR);
    Prepared request{"GET", std::string(API_ENDPOINT_MEMORIES), std::move(query), std::nullopt};
    const zelk::http::Response response = co_await self->_perform("get_all", std::move(request));
    co_return zelk::parse_json_answer(response.body, zelk::AnswerRows::RESULTS_OR_LIST);
  }(zelk_memory::utils::held(this), std::move(page));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::update_memory(mem0::Update update) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, mem0::Update update) -> aio::Task<Json> {
    Json body = Json::object();
    // Text that is absent or null is not sent, so an update may go out with an empty body.
    if (update.text && !update.text->is_null()) {
      body["text"] = *update.text;
      body["data"] = std::move(*update.text);
    }
    if (update.metadata && !update.metadata->is_null()) body["metadata"] = std::move(*update.metadata);
    zelk::mem0::check_argument_trees(body);
    // The id is wrapped as JSON so that telemetry and item_path read the same value.
    const Json memory_id(std::move(update.memory_id));
    zelk::mem0::capture_client_event("client.update", self.get(),
                                     Json{{"memory_id", memory_id}, {"sync_type", SYNC_TYPE_ASYNC}});
    Prepared request{"PUT", item_path(memory_id), self->_prepare_params(), std::move(body)};
    co_return (co_await self->_perform("update", std::move(request))).json();
  }(zelk_memory::utils::held(this), std::move(update));
}

aio::Task<Json> AsyncSelfHostedMemoryClient::delete_memories(std::vector<Json> memory_ids) {
  return [](std::shared_ptr<AsyncSelfHostedMemoryClient> self, std::vector<Json> memory_ids) -> aio::Task<Json> {
    Json accepted = Json::array();
    for (auto& id : memory_ids) {
      // Falsy ids are dropped before any request is made.
      if (zelk::py::truthy(id)) accepted.push_back(std::move(id));
    }
    co_return co_await self->delete_each(std::move(accepted));
  }(zelk_memory::utils::held(this), std::move(memory_ids));
}

// Forwards to get, which keeps its own shared pointer to the client.
aio::Task<Json> AsyncSelfHostedMemoryClient::get_memory(std::string memory_id) { return get(std::move(memory_id)); }

}  // namespace zelk_memory::clients::mem0::http
