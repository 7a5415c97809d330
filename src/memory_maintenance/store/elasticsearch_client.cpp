// The maintenance store's Elasticsearch connection, read from a vector-store configuration map.
#include "memory_maintenance/store/elasticsearch.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <zelk/errors.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/str.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::memory_maintenance::store {

namespace es = zelk::elasticsearch;

namespace {

// The words a text option may use for true and for false; the text is trimmed and lowercased
// before it is matched, so " Yes " reads as true and "YES!" matches neither.
constexpr std::array<std::string_view, 5> kTrueBooleanValues = {"y", "true", "1", "on", "yes"};
constexpr std::array<std::string_view, 5> kFalseBooleanValues = {"n", "off", "no", "0", "false"};

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank character inclusive: for "  ab " first is
  // 2 and last is 3, giving substr(2, 2), which is "ab".
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool contains(const auto& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A missing key and a key holding null both read as absent, so callers handle only one case.
const zelk::Value* non_null(const zelk::ValueMap& config, std::string_view key) {
  const zelk::Value* value = config.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// The text form of a header value or a port: texts as they are, integers in decimal.
std::string text_form(const zelk::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_int()) return std::to_string(value.as_int());
  // Booleans and doubles take the zelk::py text forms, and any other value, such as a list, is
  // written as JSON text.
  if (value.is_bool()) return zelk::py::str(value.as_bool());
  if (value.is_double()) return zelk::py::float_repr(value.as_double());
  return zelk::py::dumps(value.to_json());
}

}  // namespace

// An absent or null option gives the default, a bool is taken as it is, and an integer counts only
// when it is 0 or 1. A text counts only when it is one of the listed words. Anything else, such as
// 2, 0.5, "maybe" or a list, throws a ValueError that names the option.
bool _resolve_elasticsearch_boolean_config(const zelk::Value* value, bool default_value, std::string_view option_name) {
  if (value == nullptr || value->is_null()) return default_value;
  if (value->is_bool()) return value->as_bool();
  if (value->is_int() && (value->as_int() == 0 || value->as_int() == 1)) return value->as_int() == 1;
  if (value->is_string()) {
    std::string word(trim(value->as_string()));
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (contains(kTrueBooleanValues, word)) return true;
    if (contains(kFalseBooleanValues, word)) return false;
  }
  throw zelk::ValueError(std::string(option_name) + " must be a boolean value");
}

// The host must be non-blank text. A host that already holds the scheme separator is kept as
// written, so use_ssl only picks the scheme for a bare host.
std::string _normalize_elasticsearch_host(const zelk::Value* host, bool use_ssl) {
  if (host == nullptr || !host->is_string() || trim(host->as_string()).empty()) {
    throw zelk::ValueError("Elasticsearch memory-maintenance scan requires a non-empty host.");
  }
  std::string address(trim(host->as_string()));
  while (!address.empty() && address.back() == '/') address.pop_back();
  if (address.find(detail::URL_SCHEME_SEPARATOR) != std::string::npos) return address;
  return std::string(use_ssl ? "https" : "http") + std::string(detail::URL_SCHEME_SEPARATOR) + address;
}

// There are two forms. A non-blank cloud_id gives the cloud form with an optional api_key, and
// host, port, user and password are then ignored. Otherwise the host form is used and host is
// required. Headers and verify_certs apply in both forms.
es::ClientOptions _elasticsearch_client_options(const zelk::ValueMap& config) {
  const zelk::Value* cloud_id = non_null(config, "cloud_id");
  const zelk::Value* api_key = non_null(config, "api_key");
  // Both flags are read before the form is chosen: a bad value fails in either form.
  const bool use_ssl =
      _resolve_elasticsearch_boolean_config(config.find("use_ssl"), config::DEFAULTS.elasticsearch_use_ssl, "use_ssl");
  const bool verify_certs = _resolve_elasticsearch_boolean_config(config.find("verify_certs"), true, "verify_certs");

  es::ClientOptions options;
  options.verify_certs = verify_certs;
  // A headers value that is not a map is ignored; each header value is turned into text.
  if (const zelk::Value* headers = non_null(config, "headers"); headers != nullptr && headers->is_map()) {
    for (const auto& [name, value] : headers->as_map()) options.headers.set(name, text_form(value));
  }
  // A blank cloud_id falls through to the host form, so a host is then required.
  if (cloud_id != nullptr && cloud_id->is_string() && !trim(cloud_id->as_string()).empty()) {
    options.cloud_id = cloud_id->as_string();
    if (api_key != nullptr) {
      if (!api_key->is_string()) throw zelk::ValueError("Elasticsearch api_key must be text");
      options.api_key = api_key->as_string();
    }
    return options;
  }
  const zelk::Value* user = non_null(config, "user");
  const zelk::Value* password = non_null(config, "password");
  // Basic auth is set only when both user and password are texts; otherwise the client gets no
  // credentials, and no error is raised.
  if (user != nullptr && password != nullptr && user->is_string() && password->is_string()) {
    options.basic_auth = es::BasicAuth{user->as_string(), password->as_string()};
  }
  std::string url = _normalize_elasticsearch_host(config.find("host"), use_ssl);
  // The port is appended as text and is not range-checked: 9200 and "9200" both add ":9200".
  if (const zelk::Value* port = non_null(config, "port")) url += ":" + text_form(*port);
  options.hosts = {std::move(url)};
  return options;
}

// The settings must be a map under "config" and must hold a non-blank collection_name.
ElasticsearchMaintenanceConnection read_elasticsearch_maintenance_connection(const zelk::ValueMap& vector_store) {
  const zelk::Value* config = vector_store.find("config");
  if (config == nullptr || !config->is_map()) {
    throw zelk::ValueError("Elasticsearch memory-maintenance scan requires a config mapping.");
  }
  const zelk::ValueMap& settings = config->as_map();
  const zelk::Value* collection = settings.find("collection_name");
  if (collection == nullptr || !collection->is_string() || trim(collection->as_string()).empty()) {
    throw zelk::ValueError("Elasticsearch memory-maintenance scan requires collection_name.");
  }
  // The collection name is kept as given, untrimmed, although the blank check used the trimmed
  // text.
  return {.client = _elasticsearch_client_options(settings), .collection_name = collection->as_string()};
}

// A body that is not an object becomes an empty object, so later member lookups find nothing
// instead of failing.
zelk::Json _response_as_dict(const zelk::Json& body) { return body.is_object() ? body : zelk::Json::object(); }

// This overload moves an rvalue body instead of copying it.
zelk::Json _response_as_dict(zelk::Json&& body) {
  return body.is_object() ? std::move(body) : zelk::Json::object();
}

}  // namespace zelk_memory::memory_maintenance::store
