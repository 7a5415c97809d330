#include <algorithm>

#include <zelk/py/hash.hpp>
#include <zelk/py/json.hpp>
#include <zelk/py/text.hpp>
#include "memory_maintenance/store/identity.hpp"

namespace zelk_memory::memory_maintenance::store {

namespace {

using zelk::Json;
using zelk::Value;

bool is_excluded_key(std::string_view key) {
  return std::find(detail::SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS.begin(),
                   detail::SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS.end(),
                   key) != detail::SCHEDULER_KEY_EXCLUDED_CONFIG_KEYS.end();
}

}  // namespace

std::optional<Json> _sanitize_identity_value(const Value& value) {
  if (value.is_bool()) return Json(value.as_bool());
  if (value.is_int()) return Json(value.as_int());
  if (value.is_double()) return Json(value.as_double());
  if (value.is_string()) {
    std::string text = zelk::py::strip(value.as_string());
    if (text.empty()) return std::nullopt;
    return Json(std::move(text));
  }
  if (value.is_map()) {
    Json sanitized = Json::object();
    for (const auto& [key, item] : value.as_map()) {
      if (is_excluded_key(key)) continue;
      if (auto field = _sanitize_identity_field(key, item)) sanitized[key] = std::move(*field);
    }
    return sanitized;
  }
  if (value.is_list()) {
    Json sanitized = Json::array();
    for (const Value& item : value.as_list()) {
      if (auto sanitized_item = _sanitize_identity_value(item)) sanitized.push_back(std::move(*sanitized_item));
    }
    return sanitized;
  }
  // Null and runtime objects (invokers, clients) identify nothing.
  return std::nullopt;
}

std::optional<Json> _sanitize_identity_field(std::string_view field_name, const Value& value) {
  std::optional<Json> sanitized = _sanitize_identity_value(value);
  if (sanitized && field_name == "host" && sanitized->is_string()) {
    // "es-node-1/" and "es-node-1" name the same node; a host of only slashes stays as "".
    std::string host = sanitized->get<std::string>();
    host.erase(host.find_last_not_of('/') + 1);
    *sanitized = std::move(host);
  }
  return sanitized;
}

Json _build_elasticsearch_identity_config(const zelk::ValueMap& config) {
  Json identity = Json::object();
  for (std::string_view field : detail::ELASTICSEARCH_SCHEDULER_KEY_IDENTITY_FIELDS) {
    const Value* value = config.find(field);
    if (value == nullptr) continue;
    if (auto sanitized = _sanitize_identity_field(field, *value)) identity[std::string(field)] = std::move(*sanitized);
  }
  return identity;
}

Json _build_identity_config(std::string_view provider, const Value& config) {
  if (!config.is_map()) return Json::object();
  // Compared with its own literal: the identity must not move if the store factory's changes.
  if (zelk::py::lower(zelk::py::strip(provider)) == "elasticsearch") {
    return _build_elasticsearch_identity_config(config.as_map());
  }
  return *_sanitize_identity_value(config);
}

Json _build_scheduler_key_payload(const Value& vector_store) {
  if (!vector_store.is_map()) return Json::object();
  const zelk::ValueMap& section = vector_store.as_map();
  const Value* provider = section.find("provider");
  if (provider == nullptr || !provider->is_string()) return Json::object();
  std::string trimmed = zelk::py::strip(provider->as_string());
  if (trimmed.empty()) return Json::object();
  const Value* config = section.find("config");
  Json payload = Json::object();
  payload["provider"] = std::move(trimmed);
  payload["identity"] = _build_identity_config(provider->as_string(), config != nullptr ? *config : Value());
  return payload;
}

std::string _canonical_scheduler_key_json(const Json& payload) {
  return zelk::py::dumps(payload, {.ensure_ascii = true,
                                   .allow_nan = true,
                                   .separators = zelk::py::Separators::compact(),
                                   .sort_keys = true});
}

std::optional<std::string> build_memory_maintenance_scheduler_key_from_vector_store_config(
    const Value& vector_store) {
  const Json payload = _build_scheduler_key_payload(vector_store);
  if (payload.empty()) return std::nullopt;
  return std::string(detail::MEMORY_MAINTENANCE_SCHEDULER_KEY_PREFIX) + ":" +
         zelk::py::sha256_hex(_canonical_scheduler_key_json(payload));
}

}  // namespace zelk_memory::memory_maintenance::store
