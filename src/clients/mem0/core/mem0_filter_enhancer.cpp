#include "clients/mem0/core/mem0_filter_enhancer.hpp"

#include <vector>

#include "json_values.hpp"
#include <zelk/py/datetime.hpp>
#include <zelk/py/text.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/utils.hpp"

namespace zelk_memory::clients::mem0::core {

namespace {

using zelk::Json;

constexpr const char* START_TIME_KEY = "start_time";
constexpr const char* END_TIME_KEY = "end_time";
constexpr const char* EXPECTED_FORMATS =
    "'. Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

const Json* find_key(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// A bound value, when the key holds something other than null.
const Json* bound_value(const Json& metadata, const char* key) {
  const Json* value = find_key(metadata, key);
  return (value && !value->is_null()) ? value : nullptr;
}

// Reads a UTC bound back as an instant; its "Z" stands for "+00:00".
zelk::py::DateTime read_back(std::string text) {
  for (auto pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos))
    text.replace(pos, 1, "+00:00");
  return zelk::py::DateTime::fromisoformat(text);
}

// Attaches predicates to a tree: appended to an AND root (in place), or an OR root wrapped
// once as AND[OR[...], predicates...].
void attach(Json& filters, std::vector<Json> predicates) {
  if (predicates.empty()) return;
  if (!filters.is_object())
    throw zelk::TypeError("filter tree must be a dict, got " + detail::type_name(filters));
  if (filters.contains("AND")) {
    Json& list = filters["AND"];
    for (auto& p : predicates) list.push_back(std::move(p));
    return;
  }
  auto or_it = filters.find("OR");
  if (or_it == filters.end()) throw zelk::KeyError("'OR'");
  Json list = Json::array();
  list.push_back(Json{{"OR", *or_it}});
  for (auto& p : predicates) list.push_back(std::move(p));
  filters = Json{{"AND", std::move(list)}};
}

bool is_nonempty_keyword(const Json& x) {
  if (x.is_null()) return false;
  if (x.is_string()) return !zelk::py::strip(x.get_ref<const std::string&>()).empty();
  return true;
}

std::optional<Json> keyword_predicate(const Json& keywords) {
  if (keywords.is_string()) {
    const auto& text = keywords.get_ref<const std::string&>();
    if (zelk::py::strip(text).empty()) return std::nullopt;
    return Json{{"keywords", Json{{"icontains", text}}}};
  }
  if (keywords.is_array()) {
    Json kept = Json::array();
    for (const auto& item : keywords)
      if (is_nonempty_keyword(item)) kept.push_back(detail::text_of(item));
    if (kept.empty()) return std::nullopt;
    return Json{{"keywords", Json{{"in", std::move(kept)}}}};
  }
  return std::nullopt;
}

Json field_branch(const char* field, const std::optional<std::string>& start,
                  const std::optional<std::string>& end) {
  std::vector<Json> conditions;
  if (given(start)) conditions.push_back(Json{{field, Json{{"gte", *start}}}});
  if (given(end)) conditions.push_back(Json{{field, Json{{"lte", *end}}}});
  if (conditions.size() == 1) return conditions.front();
  return Json{{"AND", Json(conditions)}};
}

// OR[B(created_at), B(updated_at)]: a memory is in the window when it was created or last
// updated inside it.
Json time_window(const std::optional<std::string>& start, const std::optional<std::string>& end) {
  return Json{
      {"OR", Json::array({field_branch("created_at", start, end), field_branch("updated_at", start, end)})}};
}

}  // namespace

Mem0FilterEnhancer::Mem0FilterEnhancer()
    : logger_(zelk_core::LoggerManager().get_logger("Mem0FilterEnhancer")) {}

void Mem0FilterEnhancer::refuse(const std::string& message) const {
  logger_->warning(message);
  throw zelk::ValueError(message);
}

TimeRange Mem0FilterEnhancer::extract_time_range(const std::optional<zelk::Json>& metadata) const {
  if (!detail::truthy(metadata)) return {std::nullopt, std::nullopt};
  if (!metadata->is_object())
    throw zelk::TypeError("metadata must be a dict, got " + detail::type_name(*metadata));

  const Json* raw_start = bound_value(*metadata, START_TIME_KEY);
  const Json* raw_end = bound_value(*metadata, END_TIME_KEY);
  if (!raw_start && !raw_end) return {std::nullopt, std::nullopt};

  std::optional<std::string> start;
  std::optional<std::string> end;
  if (raw_start) {
    start = utils::convert_to_utc_iso(*raw_start, /*is_end_time=*/false);
    if (!start) refuse("Invalid start_time format: '" + detail::text_of(*raw_start) + EXPECTED_FORMATS);
  }
  if (raw_end) {
    end = utils::convert_to_utc_iso(*raw_end, /*is_end_time=*/true);
    if (!end) refuse("Invalid end_time format: '" + detail::text_of(*raw_end) + EXPECTED_FORMATS);
  }
  if (start && end && read_back(*start) > read_back(*end)) {
    refuse("start_time '" + detail::text_of(*raw_start) + "' (" + *start +
           ") cannot be greater than end_time '" + detail::text_of(*raw_end) + "' (" + *end +
           "). Time range would be invalid.");
  }
  return {start, end};
}

std::optional<FilterDict> Mem0FilterEnhancer::enhance_filters(
    std::optional<FilterDict> base_filters, const std::optional<zelk::Json>& metadata,
    const std::optional<std::string>& app_id, const std::optional<zelk::Json>& keywords,
    const std::optional<std::string>& start_time, const std::optional<std::string>& end_time) const {
  if (!detail::truthy(base_filters)) return std::nullopt;
  Json filters = std::move(*base_filters);

  if (detail::truthy(metadata)) {
    if (!metadata->is_object())
      throw zelk::TypeError("metadata must be a dict, got " + detail::type_name(*metadata));
    std::vector<Json> predicates;
    for (const auto& [key, value] : metadata->items()) {
      if (key == START_TIME_KEY || key == END_TIME_KEY) continue;
      predicates.push_back(Json{{"metadata", Json{{key, value}}}});
    }
    attach(filters, std::move(predicates));
  }
  if (given(app_id)) attach(filters, {Json{{"app_id", *app_id}}});
  if (detail::truthy(keywords)) {
    if (auto predicate = keyword_predicate(*keywords)) attach(filters, {std::move(*predicate)});
  }
  if (given(start_time) || given(end_time)) attach(filters, {time_window(start_time, end_time)});
  return filters;
}

}  // namespace zelk_memory::clients::mem0::core
