#pragma once
// The engine's settings record of an Elasticsearch vector store: validated, unknown options
// refused.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk/value.hpp>

namespace zelk::mem0 {

// A caller-supplied builder of the search body, placed in the options as a runtime object:
// (query vector, result count, filters or none) -> search body.
class CustomSearchQuery : public RuntimeObject {
 public:
  using Function =
      std::function<Json(const std::vector<double>&, std::int64_t, const std::optional<Json>&)>;
  explicit CustomSearchQuery(Function fn) : fn_(std::move(fn)) {}
  Json operator()(const std::vector<double>& query, std::int64_t limit,
                  const std::optional<Json>& filters) const {
    return fn_(query, limit, filters);
  }
  std::string type_name() const override { return "function"; }

 private:
  Function fn_;
};

struct ElasticsearchConfig {
  std::optional<std::string> cloud_id;
  std::optional<std::string> api_key;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  bool verify_certs = true;
  // Accepted (the library's memory-store section always carries it) but not read by the store:
  // the scheme of `host` decides.
  bool use_ssl = false;
  std::optional<Json> headers;
  std::string collection_name = "mem0";
  std::int64_t embedding_model_dims = 1536;
  std::shared_ptr<const CustomSearchQuery> custom_search_query;
  bool auto_create_index = true;

  // The field names, in declaration order.
  static const std::vector<std::string>& model_fields();

  // ElasticsearchConfig(**options): ValidationError for an option that is not a field, a value
  // of the wrong kind, or neither "cloud_id" nor "host" given.
  static ElasticsearchConfig from_map(const ValueMap& options);
};

}  // namespace zelk::mem0
