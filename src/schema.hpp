#pragma once
// Validated request records of the engine's read calls. A record is built once from named
// fields, checked, and then only read: its dump is passed as the named arguments of the
// engine client's `search` / `get_all`.
//
//   SearchParams params({.query = "tea", .version = "v2", .top_k = 5, .filters = tree});
//   client.search(params.model_dump());
#include <cstdint>
#include <optional>
#include <string>

#include <zelk/json.hpp>

namespace zelk_memory::schema {

// Arguments of a semantic search.
class SearchParams {
 public:
  // Fields in declaration order of the dump. `query`, `version` and `filters` are required:
  // an absent one (or `filters` that is not a map) fails construction.
  struct Fields {
    std::optional<std::string> query;    // Search query string
    std::optional<std::string> version;  // API version to use
    std::optional<std::int64_t> top_k;   // Maximum number of results to return
    std::optional<double> threshold;     // Minimum similarity threshold for results
    zelk::Json filters;                  // Filter conditions for the search
    bool rerank = false;                 // Whether to apply re-ranking to search results
  };

  // Throws zelk::ValidationError naming every field that is missing or of the wrong type.
  explicit SearchParams(Fields fields);

  const std::string& query() const noexcept { return query_; }
  const std::string& version() const noexcept { return version_; }
  std::optional<std::int64_t> top_k() const noexcept { return top_k_; }
  std::optional<double> threshold() const noexcept { return threshold_; }
  const zelk::Json& filters() const noexcept { return filters_; }
  bool rerank() const noexcept { return rerank_; }

  // Every field under its name, in declaration order; an absent value is null.
  zelk::Json model_dump() const;

 private:
  std::string query_;
  std::string version_;
  std::optional<std::int64_t> top_k_;
  std::optional<double> threshold_;
  zelk::Json filters_;
  bool rerank_;
};

// Arguments of one page of a listing.
class GetMemoryParams {
 public:
  struct Fields {
    std::optional<std::int64_t> page;       // Page number for pagination
    std::optional<std::int64_t> page_size;  // Number of items per page
    zelk::Json filters;                     // Filter conditions for the search
    std::optional<std::string> version;     // API version to use
  };

  explicit GetMemoryParams(Fields fields);

  std::optional<std::int64_t> page() const noexcept { return page_; }
  std::optional<std::int64_t> page_size() const noexcept { return page_size_; }
  const zelk::Json& filters() const noexcept { return filters_; }
  const std::string& version() const noexcept { return version_; }

  zelk::Json model_dump() const;

 private:
  std::optional<std::int64_t> page_;
  std::optional<std::int64_t> page_size_;
  zelk::Json filters_;
  std::string version_;
};

}  // namespace zelk_memory::schema
