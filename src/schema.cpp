#include "schema.hpp"

#include <string_view>
#include <vector>

#include <zelk/errors.hpp>
#include "utils/detail/validation_problems.hpp"

namespace zelk_memory::schema {
namespace {

// The record's problems, with the rule for a required map.
class Problems : public utils::detail::ValidationProblems {
 public:
  using ValidationProblems::ValidationProblems;

  void map(std::string_view field, const zelk::Json& value) {
    if (value.is_null()) {
      add(std::string(field), "Field required");
    } else if (!value.is_object()) {
      add(std::string(field), "Input should be a valid dictionary");
    }
  }
};

zelk::Json or_null(const std::optional<std::int64_t>& value) {
  return value ? zelk::Json(*value) : zelk::Json(nullptr);
}
zelk::Json or_null(const std::optional<double>& value) {
  return value ? zelk::Json(*value) : zelk::Json(nullptr);
}

}  // namespace

SearchParams::SearchParams(Fields fields) {
  Problems problems("SearchParams");
  problems.required("query", fields.query.has_value());
  problems.required("version", fields.version.has_value());
  problems.map("filters", fields.filters);
  problems.raise_if_any();
  query_ = std::move(*fields.query);
  version_ = std::move(*fields.version);
  top_k_ = fields.top_k;
  threshold_ = fields.threshold;
  filters_ = std::move(fields.filters);
  rerank_ = fields.rerank;
}

zelk::Json SearchParams::model_dump() const {
  zelk::Json dump = zelk::Json::object();
  dump["query"] = query_;
  dump["version"] = version_;
  dump["top_k"] = or_null(top_k_);
  dump["threshold"] = or_null(threshold_);
  dump["filters"] = filters_;
  dump["rerank"] = rerank_;
  return dump;
}

GetMemoryParams::GetMemoryParams(Fields fields) {
  Problems problems("GetMemoryParams");
  problems.map("filters", fields.filters);
  problems.required("version", fields.version.has_value());
  problems.raise_if_any();
  page_ = fields.page;
  page_size_ = fields.page_size;
  filters_ = std::move(fields.filters);
  version_ = std::move(*fields.version);
}

zelk::Json GetMemoryParams::model_dump() const {
  zelk::Json dump = zelk::Json::object();
  dump["page"] = or_null(page_);
  dump["page_size"] = or_null(page_size_);
  dump["filters"] = filters_;
  dump["version"] = version_;
  return dump;
}

}  // namespace zelk_memory::schema
