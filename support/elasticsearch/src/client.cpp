#include <zelk/elasticsearch/client.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/thread_loop.hpp>
#include <zelk/http/client.hpp>
#include <zelk/py/str.hpp>

namespace zelk::elasticsearch {

namespace {

std::string_view status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

std::string reason_of(const Json& body) {
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end()) {
      if (error->is_object()) {
        auto reason = error->find("reason");
        if (reason != error->end() && reason->is_string()) return reason->get<std::string>();
      }
    }
    auto result = body.find("result");
    if (result != body.end() && result->is_string()) return result->get<std::string>();
    if (body.contains("found")) return "document not found";
  }
  if (body.is_string()) return body.get<std::string>();
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard or URL-safe alphabet, padding optional; nullopt for any other character.
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

// Checks a node URL and answers it without a trailing "/".
std::string checked_node_url(std::string_view url) {
  std::string text(url);
  std::string lower = ascii_lower(text);
  std::size_t scheme_end = lower.find("://");
  std::string scheme = scheme_end == std::string::npos ? std::string() : lower.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") {
    throw ValueError("Elasticsearch host must be a URL with an http or https scheme, e.g. "
                     "'http://localhost:9200'; got " + py::repr(text));
  }
  std::string_view rest = std::string_view(text).substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    throw ValueError("Elasticsearch host URL must not carry credentials; use basic_auth instead");
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) throw ValueError("Elasticsearch host URL has a malformed IPv6 address: " + py::repr(text));
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("Elasticsearch host URL is malformed: " + py::repr(text));
      authority = after;
    } else {
      authority = {};
    }
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      authority = host.substr(colon);
      host = host.substr(0, colon);
    } else {
      authority = {};
    }
  }
  if (host.empty() || host == "[]") throw ValueError("Elasticsearch host URL has no host name: " + py::repr(text));
  if (!authority.empty()) {  // ":port"
    std::string_view port = authority.substr(1);
    bool digits = !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
      throw ValueError("Elasticsearch host URL has an invalid port: " + py::repr(text));
    }
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}


}  // namespace

ApiError::ApiError(int status, std::string error_type, Json body)
    : ApiError("ApiError", status, std::move(error_type), std::move(body)) {}

ApiError::ApiError(std::string_view kind, int status, std::string error_type, Json body)
    : zelk::Error(std::string(kind) + "(" + std::to_string(status) + ", " + py::repr(error_type) + ", " +
                  py::repr(reason_of(body)) + ")"),
      status_(status),
      error_type_(std::move(error_type)),
      body_(std::move(body)) {}

std::string error_type_of(const Json& body) {
  if (!body.is_object()) return {};
  auto error = body.find("error");
  if (error == body.end()) return {};
  if (error->is_object()) {
    auto type = error->find("type");
    if (type != error->end() && type->is_string()) return type->get<std::string>();
    return {};
  }
  if (error->is_string()) return error->get<std::string>();
  return {};
}

void raise_api_error(int status, Json body) {
  std::string type = error_type_of(body);
  if (type.empty()) type = std::string(status_text(status));
  switch (status) {
    case 400: throw BadRequestError(status, std::move(type), std::move(body));
    case 401: throw AuthenticationException(status, std::move(type), std::move(body));
    case 403: throw AuthorizationException(status, std::move(type), std::move(body));
    case 404: throw NotFoundError(status, std::move(type), std::move(body));
    case 409: throw ConflictError(status, std::move(type), std::move(body));
    default: throw ApiError(status, std::move(type), std::move(body));
  }
}

std::string cloud_id_to_url(std::string_view cloud_id) {
  std::size_t colon = cloud_id.find(':');
  std::string_view encoded = colon == std::string_view::npos ? cloud_id : cloud_id.substr(colon + 1);
  std::optional<std::string> decoded = base64_decode(encoded);
  auto malformed = [] { return ValueError("Elasticsearch cloud_id is malformed: expected 'name:base64(host$es_uuid$kibana_uuid)'"); };
  if (encoded.empty() || !decoded) throw malformed();
  std::string_view parts = *decoded;
  std::size_t first = parts.find('$');
  if (first == std::string_view::npos) throw malformed();
  std::string_view domain = parts.substr(0, first);
  std::string_view es_uuid = parts.substr(first + 1, parts.find('$', first + 1) - first - 1);
  if (domain.empty() || es_uuid.empty()) throw malformed();
  std::string port;
  std::size_t port_colon = domain.rfind(':');
  if (port_colon != std::string_view::npos) {
    port = std::string(domain.substr(port_colon + 1));
    domain = domain.substr(0, port_colon);
  }
  std::string url = "https://" + std::string(es_uuid) + "." + std::string(domain);
  if (!port.empty() && port != "443") url += ":" + port;
  return checked_node_url(url);
}

std::string ndjson(const std::vector<Json>& operations) {
  std::string text;
  for (const Json& operation : operations) {
    text += dump_json(operation);
    text += '\n';
  }
  return text;
}

namespace detail {

// The blocking form's thread for calls made from a thread whose loop is busy with the caller:
// made on first need, it runs their requests on a loop of its own.
struct IoThread {
  std::mutex mutex;
  std::unique_ptr<aio::EventLoop> loop;
  std::thread thread;
  bool closed = false;

  ~IoThread() { close(); }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    if (!loop) return;
    loop->stop();
    thread.join();
    loop->close();
    loop.reset();
  }

  aio::EventLoop& started_loop() {
    std::lock_guard lock(mutex);
    if (closed) throw ConnectionError("Elasticsearch client is closed");
    if (!loop) {
      loop = std::make_unique<aio::EventLoop>();
      std::promise<void> running;
      std::future<void> ready = running.get_future();
      aio::EventLoop* target = loop.get();
      thread = std::thread([target, running = std::move(running)]() mutable {
        target->call_soon_threadsafe([&running] { running.set_value(); });
        target->run_forever();
      });
      ready.wait();
    }
    return *loop;
  }

  template <class T>
  static aio::Task<void> deliver(std::shared_ptr<aio::Task<T>> request, std::shared_ptr<std::promise<T>> result) {
    try {
      result->set_value(co_await std::move(*request));
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  }

  template <class T>
  T run(aio::Task<T> request) {
    auto result = std::make_shared<std::promise<T>>();
    std::future<T> answer = result->get_future();
    aio::EventLoop& target = started_loop();
    if (std::this_thread::get_id() == thread.get_id()) {
      throw RuntimeError("Elasticsearch client called from its own I/O thread");
    }
    // A task is move-only; the callback must be copyable.
    auto held = std::make_shared<aio::Task<T>>(std::move(request));
    target.call_soon_threadsafe([&target, held, result] {
      target.create_task(deliver(held, result), "elasticsearch-request");
    });
    return answer.get();
  }
};

}  // namespace detail

namespace {

// The one road of every request of both forms: sent on the awaiting coroutine's loop, the HTTP
// client's failures mapped to the client's errors, the answer read.
aio::Task<ApiResponse> exchange(std::shared_ptr<const http::Client> http, RawRequest raw,
                                std::optional<JsonListLimit> list_limit) {
  if (!http) throw ConnectionError("Elasticsearch client is closed");
  http::Request request;
  request.method = raw.method;
  request.path = std::move(raw.path);
  request.params = std::move(raw.params);
  if (raw.body) {
    request.headers.set("Content-Type", raw.content_type);
    request.body = std::move(raw.body);
  }
  http::Response response;
  try {
    response = co_await http->request(std::move(request));
  } catch (const http::TimeoutException& error) {
    throw ConnectionTimeout(error.what());
  } catch (const http::TransportError& error) {
    std::string text = error.what();
    if (text.find("certificate") != std::string::npos || text.find("SSL") != std::string::npos ||
        text.find("TLS") != std::string::npos) {
      throw TlsError(text);
    }
    throw ConnectionError(text);
  } catch (const http::HTTPError& error) {
    throw TransportError(error.what());
  }
  co_return detail::read_answer(raw.method, response.status, std::move(response.headers), response.body,
                                list_limit ? &*list_limit : nullptr);
}

aio::Task<bool> found(aio::Task<ApiResponse> head) {
  bool present = true;
  try {
    co_await std::move(head);
  } catch (const NotFoundError&) {
    present = false;
  }
  co_return present;
}

}  // namespace

AsyncElasticsearch::AsyncElasticsearch(ClientOptions options) : indices_(*this) {
  http::Headers headers;
  if (options.cloud_id && !options.cloud_id->empty()) {
    node_url_ = cloud_id_to_url(*options.cloud_id);
    if (options.api_key && !options.api_key->empty()) headers.set("Authorization", "ApiKey " + *options.api_key);
  } else {
    if (options.hosts.size() != 1) {
      throw ValueError("Elasticsearch client needs exactly one host URL, got " + std::to_string(options.hosts.size()));
    }
    node_url_ = checked_node_url(options.hosts.front());
    if (options.basic_auth) {
      headers.set("Authorization",
                  "Basic " + base64_encode(options.basic_auth->username + ":" + options.basic_auth->password));
    }
  }
  headers.update(options.headers);
  http_ = std::make_shared<const http::Client>(http::ClientOptions{.base_url = node_url_,
                                                                   .headers = std::move(headers),
                                                                   .timeout_seconds = options.request_timeout,
                                                                   .follow_redirects = false,
                                                                   .verify_tls = options.verify_certs});
}

AsyncElasticsearch::~AsyncElasticsearch() = default;

const std::string& AsyncElasticsearch::node_url() const noexcept { return node_url_; }

void AsyncElasticsearch::close() {
  std::shared_ptr<const http::Client> released;
  std::lock_guard lock(mutex_);
  released.swap(http_);
}

aio::Task<ApiResponse> AsyncElasticsearch::perform(RawRequest raw, std::optional<JsonListLimit> list_limit) const {
  std::shared_ptr<const http::Client> http;
  {
    std::lock_guard lock(mutex_);
    http = http_;
  }
  return exchange(std::move(http), std::move(raw), std::move(list_limit));
}

aio::Task<ApiResponse> AsyncElasticsearch::perform_request(RawRequest raw) const {
  return perform(std::move(raw), std::nullopt);
}

ApiResponse detail::read_answer(std::string_view method, int status, http::Headers headers, const std::string& body,
                                const JsonListLimit* list_limit) {
  ApiResponse answer;
  answer.status = status;
  answer.headers = std::move(headers);
  if (status >= 400) {
    Json error_body;
    if (!body.empty()) {
      try {
        error_body = parse_json(body);
      } catch (const JsonDecodeError&) {
        error_body = body;  // a proxy's HTML page, say: kept as text
      }
    }
    raise_api_error(status, std::move(error_body));
  }
  if (!body.empty() && method != "HEAD") {
    try {
      answer.body = list_limit != nullptr ? parse_json(body, *list_limit) : parse_json(body);
    } catch (const JsonDecodeError& error) {
      throw SerializationError(std::string("Elasticsearch answer is not valid JSON: ") + error.what());
    } catch (const JsonListLimitError& error) {
      throw SerializationError(std::string("Elasticsearch answer holds more than it was asked for: ") + error.what());
    }
  }
  return answer;
}

namespace {

std::string segment(std::string_view text) { return http::percent_encode_path_segment(text); }

RawRequest json_request(std::string method, std::string path, const Json& body) {
  return RawRequest{.method = std::move(method), .path = std::move(path), .body = dump_json(body)};
}

void add_refresh(http::QueryParams& params, const Refresh& refresh) {
  if (refresh) params.emplace_back("refresh", *refresh);
}

void add_if_version(http::QueryParams& params, const std::optional<IfVersion>& if_version) {
  if (!if_version) return;
  params.emplace_back("if_seq_no", std::to_string(if_version->seq_no));
  params.emplace_back("if_primary_term", std::to_string(if_version->primary_term));
}

std::string comma_joined(const std::vector<std::string>& fields) {
  std::string joined;
  for (const std::string& field : fields) joined += (joined.empty() ? "" : ",") + field;
  return joined;
}

// Elasticsearch answers a search with at most its "size" hits, 10 when the body names none; a
// size it would refuse sets no limit here.
std::optional<JsonListLimit> hit_limit(const Json& body) {
  constexpr std::size_t kDefaultSize = 10;
  if (!body.is_object()) return std::nullopt;
  const auto size = body.find("size");
  if (size == body.end()) return JsonListLimit{{"hits", "hits"}, kDefaultSize};
  if (size->is_number_unsigned()) return JsonListLimit{{"hits", "hits"}, size->get<std::size_t>()};
  if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
    return JsonListLimit{{"hits", "hits"}, static_cast<std::size_t>(size->get<std::int64_t>())};
  }
  return std::nullopt;
}

}  // namespace

aio::Task<bool> AsyncIndicesClient::exists(std::string_view index) const {
  return found(client_->perform_request({.method = "HEAD", .path = "/" + segment(index)}));
}

aio::Task<ApiResponse> AsyncIndicesClient::create(std::string_view index, const Json& body) const {
  return client_->perform_request(json_request("PUT", "/" + segment(index), body));
}

aio::Task<ApiResponse> AsyncIndicesClient::get(std::string_view index) const {
  return client_->perform_request({.method = "GET", .path = "/" + segment(index)});
}

aio::Task<ApiResponse> AsyncIndicesClient::delete_(std::string_view index) const {
  return client_->perform_request({.method = "DELETE", .path = "/" + segment(index)});
}

aio::Task<ApiResponse> AsyncIndicesClient::get_mapping(std::string_view index) const {
  return client_->perform_request({.method = "GET", .path = "/" + segment(index) + "/_mapping"});
}

aio::Task<ApiResponse> AsyncIndicesClient::put_mapping(std::string_view index, const Json& body) const {
  return client_->perform_request(json_request("PUT", "/" + segment(index) + "/_mapping", body));
}

aio::Task<ApiResponse> AsyncIndicesClient::refresh(std::string_view index) const {
  return client_->perform_request({.method = "POST", .path = "/" + segment(index) + "/_refresh"});
}

aio::Task<ApiResponse> AsyncIndicesClient::get_alias() const {
  return client_->perform_request({.method = "GET", .path = "/_alias"});
}

aio::Task<ApiResponse> AsyncElasticsearch::perform_search(std::string path, const Json& body) const {
  return perform(json_request("POST", std::move(path), body), hit_limit(body));
}

aio::Task<ApiResponse> AsyncElasticsearch::search(std::string_view index, const Json& body) const {
  return perform_search("/" + segment(index) + "/_search", body);
}

aio::Task<ApiResponse> AsyncElasticsearch::get(std::string_view index, std::string_view id,
                                               const std::vector<std::string>& source_excludes) const {
  RawRequest request{.method = "GET", .path = "/" + segment(index) + "/_doc/" + segment(id)};
  if (!source_excludes.empty()) request.params.emplace_back("_source_excludes", comma_joined(source_excludes));
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::delete_(std::string_view index, std::string_view id, Refresh refresh,
                                                   std::optional<IfVersion> if_version) const {
  RawRequest request{.method = "DELETE", .path = "/" + segment(index) + "/_doc/" + segment(id)};
  add_if_version(request.params, if_version);
  add_refresh(request.params, refresh);
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::index(std::string_view index, std::string_view id, const Json& document,
                                                 const IndexOptions& options) const {
  RawRequest request =
      json_request("PUT", "/" + segment(index) + (options.create_only ? "/_create/" : "/_doc/") + segment(id), document);
  add_if_version(request.params, options.if_version);
  add_refresh(request.params, options.refresh);
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::mget(std::string_view index, const Json& body,
                                                const std::vector<std::string>& source_includes) const {
  RawRequest request = json_request("POST", "/" + segment(index) + "/_mget", body);
  if (!source_includes.empty()) request.params.emplace_back("_source_includes", comma_joined(source_includes));
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::open_point_in_time(std::string_view index, std::string_view keep_alive) const {
  RawRequest request{.method = "POST", .path = "/" + segment(index) + "/_pit"};
  request.params.emplace_back("keep_alive", std::string(keep_alive));
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::close_point_in_time(std::string_view id) const {
  return perform_request(json_request("DELETE", "/_pit", Json{{"id", std::string(id)}}));
}

aio::Task<ApiResponse> AsyncElasticsearch::search(const Json& body) const { return perform_search("/_search", body); }

aio::Task<ApiResponse> AsyncElasticsearch::update(std::string_view index, std::string_view id, const Json& body,
                                                  Refresh refresh, std::optional<int> retry_on_conflict) const {
  RawRequest request = json_request("POST", "/" + segment(index) + "/_update/" + segment(id), body);
  add_refresh(request.params, refresh);
  if (retry_on_conflict) request.params.emplace_back("retry_on_conflict", std::to_string(*retry_on_conflict));
  return perform_request(std::move(request));
}

aio::Task<ApiResponse> AsyncElasticsearch::bulk(const std::vector<Json>& operations, Refresh refresh) const {
  RawRequest request{.method = "POST", .path = "/_bulk", .body = ndjson(operations),
                     .content_type = "application/x-ndjson"};
  add_refresh(request.params, refresh);
  return perform_request(std::move(request));
}

// The blocking form.

Elasticsearch::Elasticsearch(ClientOptions options)
    : requests_(std::move(options)), io_(std::make_unique<detail::IoThread>()), indices_(*this) {}

Elasticsearch::~Elasticsearch() = default;

const std::string& Elasticsearch::node_url() const noexcept { return requests_.node_url(); }

template <class T>
T Elasticsearch::wait(aio::Task<T> request) const {
  if (aio::loop_runs_on_this_thread()) return io_->run(std::move(request));
  return aio::run_on_thread_loop(std::move(request));
}

void Elasticsearch::close() {
  io_->close();
  // After the I/O thread: its loop's connections go with it.
  requests_.close();
}

const AsyncIndicesClient& IndicesClient::requests() const { return client_->requests_.indices(); }

bool IndicesClient::exists(std::string_view index) const { return client_->wait(requests().exists(index)); }

ApiResponse IndicesClient::create(std::string_view index, const Json& body) const {
  return client_->wait(requests().create(index, body));
}

ApiResponse IndicesClient::get(std::string_view index) const { return client_->wait(requests().get(index)); }

ApiResponse IndicesClient::delete_(std::string_view index) const { return client_->wait(requests().delete_(index)); }

ApiResponse IndicesClient::get_mapping(std::string_view index) const {
  return client_->wait(requests().get_mapping(index));
}

ApiResponse IndicesClient::put_mapping(std::string_view index, const Json& body) const {
  return client_->wait(requests().put_mapping(index, body));
}

ApiResponse IndicesClient::refresh(std::string_view index) const { return client_->wait(requests().refresh(index)); }

ApiResponse IndicesClient::get_alias() const { return client_->wait(requests().get_alias()); }

ApiResponse Elasticsearch::search(std::string_view index, const Json& body) const {
  return wait(requests_.search(index, body));
}

ApiResponse Elasticsearch::get(std::string_view index, std::string_view id,
                               const std::vector<std::string>& source_excludes) const {
  return wait(requests_.get(index, id, source_excludes));
}

ApiResponse Elasticsearch::delete_(std::string_view index, std::string_view id, Refresh refresh,
                                   std::optional<IfVersion> if_version) const {
  return wait(requests_.delete_(index, id, std::move(refresh), if_version));
}

ApiResponse Elasticsearch::index(std::string_view index, std::string_view id, const Json& document,
                                 const IndexOptions& options) const {
  return wait(requests_.index(index, id, document, options));
}

ApiResponse Elasticsearch::mget(std::string_view index, const Json& body,
                                const std::vector<std::string>& source_includes) const {
  return wait(requests_.mget(index, body, source_includes));
}

ApiResponse Elasticsearch::open_point_in_time(std::string_view index, std::string_view keep_alive) const {
  return wait(requests_.open_point_in_time(index, keep_alive));
}

ApiResponse Elasticsearch::close_point_in_time(std::string_view id) const {
  return wait(requests_.close_point_in_time(id));
}

ApiResponse Elasticsearch::search(const Json& body) const { return wait(requests_.search(body)); }

ApiResponse Elasticsearch::update(std::string_view index, std::string_view id, const Json& body, Refresh refresh,
                                  std::optional<int> retry_on_conflict) const {
  return wait(requests_.update(index, id, body, std::move(refresh), retry_on_conflict));
}

ApiResponse Elasticsearch::bulk(const std::vector<Json>& operations, Refresh refresh) const {
  return wait(requests_.bulk(operations, std::move(refresh)));
}

ApiResponse Elasticsearch::perform_request(RawRequest request) const {
  return wait(requests_.perform_request(std::move(request)));
}

}  // namespace zelk::elasticsearch
