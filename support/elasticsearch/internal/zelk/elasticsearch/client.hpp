#pragma once
// Blocking Elasticsearch REST client: the subset of the API the library speaks.
//
//   zelk::elasticsearch::Elasticsearch es({.hosts = {"http://127.0.0.1:9200"},
//                                          .basic_auth = zelk::elasticsearch::BasicAuth{"elastic", "pw"}});
//   if (!es.indices().exists("memories")) es.indices().create("memories", body);
//   zelk::Json hits = es.search("memories", query).body["hits"]["hits"];
//
// - Host form: one node URL "http[s]://host[:port][/prefix]"; a text without a scheme is refused
//   with ValueError. Cloud form: `cloud_id` ("label:base64(domain$es_uuid$kibana_uuid)") gives
//   "https://<es_uuid>.<domain>[:port]"; `api_key` is sent as "Authorization: ApiKey <key>".
//   Both forms send `headers` with every request; `verify_certs` = false turns off certificate
//   and host-name checks.
// - Every call blocks the calling thread until the answer is read; calls may come from any
//   thread at once. A thread without a running event loop (a worker) sends the request itself,
//   on an event loop of its own that keeps its connections alive for its next calls; a thread
//   whose loop is running hands the request to one I/O thread of the client.
// - Answers with a status of 400 or more raise ApiError (or its subclass for the status), a
//   failure without an answer TransportError; nothing is retried. Success bodies are decoded as
//   JSON (nested at most 512 deep); an empty body reads as null.
// - Identifiers and index names travel as one percent-encoded path segment each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/elasticsearch/errors.hpp>
#include <zelk/http/errors.hpp>
#include <zelk/http/url.hpp>
#include <zelk/json.hpp>

namespace zelk::elasticsearch {

struct BasicAuth {
  std::string username;
  std::string password;
};

struct ClientOptions {
  // Host form: exactly one node URL with its scheme. Ignored when cloud_id is set.
  std::vector<std::string> hosts;
  std::optional<std::string> cloud_id;
  // Cloud form only: sent as "Authorization: ApiKey <api_key>".
  std::optional<std::string> api_key;
  // Host form only.
  std::optional<BasicAuth> basic_auth;
  bool verify_certs = true;
  zelk::http::Headers headers;
  // Limit of each wait of a request (connect, send, each read), in seconds; nullopt: none.
  std::optional<double> request_timeout = 30.0;
};

struct ApiResponse {
  int status = 0;
  zelk::http::Headers headers;
  zelk::Json body;  // the decoded body; null when the answer had none
};

// The "refresh" parameter of a write: "true", "false" or "wait_for"; nullopt sends none.
using Refresh = std::optional<std::string>;

// The version a conditional write or delete requires: it succeeds only while the document's
// current sequence number and primary term are these (else 409).
struct IfVersion {
  std::int64_t seq_no = 0;
  std::int64_t primary_term = 0;
};

struct IndexOptions {
  // Refuse to overwrite: PUT /{index}/_create/{id} (409 when the id exists).
  bool create_only = false;
  std::optional<IfVersion> if_version;
  Refresh refresh = std::nullopt;
};

// One request as the client sends it. Path segments are encoded by the caller (index names and
// identifiers with percent_encode_path_segment); a body is compact JSON, or NDJSON for _bulk.
struct RawRequest {
  std::string method = "GET";
  std::string path;  // "/{index}/_search"
  zelk::http::QueryParams params;
  std::optional<std::string> body;
  std::string content_type = "application/json";
};

namespace detail {
struct Transport;

// Internal (the client's reading of an answer, reachable for the fuzz target): an ApiResponse
// for a status below 400 (body decoded unless empty or the request was HEAD), else the ApiError
// the status calls for; SerializationError when a success body is not JSON, or when the list
// that `list_limit` names holds more entries than it allows (read no further than that).
ApiResponse read_answer(std::string_view method, int status, zelk::http::Headers headers, const std::string& body,
                        const zelk::JsonListLimit* list_limit = nullptr);
}  // namespace detail

class Elasticsearch;

// The index APIs, reached as client.indices().
class IndicesClient {
 public:
  // HEAD /{index}: true for 200, false for 404; other statuses raise.
  bool exists(std::string_view index) const;
  ApiResponse create(std::string_view index, const zelk::Json& body) const;
  ApiResponse get(std::string_view index) const;
  ApiResponse delete_(std::string_view index) const;
  ApiResponse get_mapping(std::string_view index) const;
  ApiResponse put_mapping(std::string_view index, const zelk::Json& body) const;
  ApiResponse refresh(std::string_view index) const;
  // GET /_alias: {index: {"aliases": {...}}, ...} for every index.
  ApiResponse get_alias() const;

 private:
  friend class Elasticsearch;
  explicit IndicesClient(const Elasticsearch& client) : client_(&client) {}
  const Elasticsearch* client_;
};

class Elasticsearch {
 public:
  // ValueError for a missing or malformed host or cloud id.
  explicit Elasticsearch(ClientOptions options);
  ~Elasticsearch();
  Elasticsearch(const Elasticsearch&) = delete;
  Elasticsearch& operator=(const Elasticsearch&) = delete;

  // The node URL requests go to, without a trailing "/".
  const std::string& node_url() const noexcept;
  const IndicesClient& indices() const noexcept { return indices_; }

  // A search answers at most the body's "size" hits (10 when it names none): an answer with
  // more is broken, refused with SerializationError before the hits past that number are read.
  ApiResponse search(std::string_view index, const zelk::Json& body) const;
  // GET /{index}/_doc/{id}; a missing document raises NotFoundError. `source_excludes` fields are
  // left out of `_source`.
  ApiResponse get(std::string_view index, std::string_view id,
                  const std::vector<std::string>& source_excludes = {}) const;
  ApiResponse delete_(std::string_view index, std::string_view id, Refresh refresh = std::nullopt,
                      std::optional<IfVersion> if_version = std::nullopt) const;
  // PUT /{index}/_doc/{id} (or _create/{id}): writes `document` whole.
  ApiResponse index(std::string_view index, std::string_view id, const zelk::Json& document,
                    const IndexOptions& options = {}) const;
  // POST /{index}/_mget with `body` ({"ids": [...]}); `source_includes` limits each `_source`.
  ApiResponse mget(std::string_view index, const zelk::Json& body,
                   const std::vector<std::string>& source_includes = {}) const;
  // POST /{index}/_pit?keep_alive=...: {"id": "<point-in-time id>"}.
  ApiResponse open_point_in_time(std::string_view index, std::string_view keep_alive) const;
  // DELETE /_pit with {"id": id}.
  ApiResponse close_point_in_time(std::string_view id) const;
  // POST /_search without an index: the search of a point in time named in `body`. Hits as for
  // the search above.
  ApiResponse search(const zelk::Json& body) const;
  ApiResponse update(std::string_view index, std::string_view id, const zelk::Json& body,
                     Refresh refresh = std::nullopt, std::optional<int> retry_on_conflict = std::nullopt) const;
  // POST /_bulk with `operations` as NDJSON: each element one line (action and source maps
  // alternate as the bulk API expects), ending with a line feed.
  ApiResponse bulk(const std::vector<zelk::Json>& operations, Refresh refresh = std::nullopt) const;

  // Any other request. Errors as for the named operations.
  ApiResponse perform_request(RawRequest request) const;

  // Ends the client's I/O thread and drops its connections; later requests raise
  // ConnectionError. Idempotent; the destructor closes too.
  void close();

 private:
  ApiResponse perform(RawRequest request, const zelk::JsonListLimit* list_limit) const;
  ApiResponse perform_search(std::string path, const zelk::Json& body) const;

  std::unique_ptr<detail::Transport> transport_;
  IndicesClient indices_;
};

// The node URL of a cloud id; ValueError when it cannot be decoded.
std::string cloud_id_to_url(std::string_view cloud_id);

// The NDJSON text of bulk operations: one compact JSON line per element, each ending in "\n".
std::string ndjson(const std::vector<zelk::Json>& operations);

}  // namespace zelk::elasticsearch
