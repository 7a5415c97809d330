#pragma once
// Internals of the Elasticsearch test server: error answers, dates, text analysis, mappings,
// documents and search.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/http/url.hpp>
#include <zelk/json.hpp>

namespace zelk::testing::es {

// An error answer: thrown by the handlers, sent as {"error": ..., "status": N}.
struct EsError {
  int status;
  zelk::Json body;
};

// {"error": {"root_cause": [cause], "type", "reason", ...fields}, "status"}.
zelk::Json error_body(int status, const std::string& type, const std::string& reason, const zelk::Json& fields = zelk::Json::object());
[[noreturn]] void fail(int status, const std::string& type, const std::string& reason,
                       const zelk::Json& fields = zelk::Json::object());
[[noreturn]] void index_not_found(const std::string& index);
// A per-shard failure, as a search reports it: 400 search_phase_execution_exception "all shards
// failed" whose root cause is {inner_type, inner_reason}.
[[noreturn]] void shard_failure(const std::string& index, const std::string& inner_type, const std::string& inner_reason);

// The error map of a failed document ({"type", "reason"}), for bulk items.
struct DocumentError {
  int status;
  std::string type;
  std::string reason;
};

// Refuses the query parameters of a request to the route of `method` and the path's
// `segments` that Elasticsearch does not know there (400 naming them, as Elasticsearch does),
// and those it knows but the test server does not emulate.
void check_params(const std::string& method, const std::string& path, const std::vector<std::string>& segments,
                  const zelk::http::QueryParams& query);

// Elasticsearch's preview of a vector in error texts: the first five values, then ", ...".
std::string vector_preview(const zelk::Json& vector);

// ---- dates -----------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultDateFormat = "strict_date_optional_time||epoch_millis";

// Epoch milliseconds of a value under a date `format` ("a||b"); nullopt when no part parses.
std::optional<std::int64_t> parse_date(const zelk::Json& value, std::string_view format);
// Dynamic date detection of a text.
bool detect_date(std::string_view text);

struct Instant {
  std::int64_t seconds;
  std::int32_t nanos;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
// java.time.ZonedDateTime.parse: date, "T", time, mandatory offset, optional "[Zone/Id]".
std::optional<Instant> parse_zoned_date_time(std::string_view text);

// ---- text ------------------------------------------------------------------------------------

// The standard analyser: tokens of letters and digits, lower-cased.
std::vector<std::string> analyze(std::string_view text);
// Lucene wildcard: "*" any run, "?" one character, "\" escapes.
bool wildcard_match(std::string_view pattern, std::string_view text, bool case_insensitive);
std::string lower(std::string_view text);
// The text a keyword field keeps of a value (numbers and booleans as their JSON text).
std::optional<std::string> keyword_text(const zelk::Json& value);

// ---- mappings and documents ------------------------------------------------------------------

// Validates the "mappings" of an index create body; answers it in stored form ({"properties"}).
zelk::Json checked_mappings(const zelk::Json& mappings);
// Merges a put-mapping body into stored mappings (400 on a type change).
void merge_mappings(zelk::Json& mappings, const zelk::Json& update);

// A leaf field of the mapping: its node and the path of its values in _source (without the
// multi-field suffix).
struct FieldRef {
  const zelk::Json* mapping = nullptr;
  std::string source_path;
  std::string type() const;
};
std::optional<FieldRef> find_field(const zelk::Json& mappings, std::string_view path);

// Checks `source` against the mappings and adds dynamic fields to `mappings`; a failure leaves
// `mappings` unchanged and answers the document error.
std::optional<DocumentError> map_document(zelk::Json& mappings, const zelk::Json& source, const std::string& id);

// Every non-null value at a dotted path of a source, arrays flattened.
void values_at(const zelk::Json& source, std::string_view path, std::vector<const zelk::Json*>& out);

struct Doc {
  std::string id;
  zelk::Json source;
  std::uint64_t order = 0;  // internal document number; every write gives a new one
  std::int64_t seq_no = 0;
  std::int64_t version = 1;
};
using DocPtr = std::shared_ptr<const Doc>;

struct Index {
  std::string name;
  std::string uuid;
  std::int64_t creation_date = 0;
  zelk::Json settings;  // the "index" block, values as texts
  zelk::Json mappings = zelk::Json::object();
  std::map<std::string, DocPtr> live;
  std::vector<DocPtr> searchable;  // by order
  bool dirty = false;
  double refresh_interval = 1.0;  // seconds; negative: never
  std::chrono::steady_clock::time_point last_refresh = std::chrono::steady_clock::now();
  std::int64_t next_seq_no = 0;
  std::int64_t max_result_window = 10000;

  void refresh();
};

// The checks of a search request that come before any index is looked at.
void validate_search(const zelk::Json& body, bool with_pit);
// Runs a search body on one index (or a point-in-time snapshot of it); answers the response body.
// The orders a point in time has served, kept with it.
struct SearchCache;
std::shared_ptr<SearchCache> make_search_cache();
zelk::Json run_search(const Index& index, const zelk::Json& body, bool with_pit = false, SearchCache* cache = nullptr);

// Filters a _source by includes/excludes patterns (fields and their sub-fields).
zelk::Json filter_source(const zelk::Json& source, const std::vector<std::string>& includes,
                         const std::vector<std::string>& excludes);

}  // namespace zelk::testing::es
