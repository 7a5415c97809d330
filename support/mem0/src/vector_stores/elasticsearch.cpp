#include <zelk/mem0/vector_stores/elasticsearch.hpp>

#include <zelk/errors.hpp>
#include <zelk/mem0/configs/record.hpp>

namespace zelk::mem0 {

namespace {
constexpr std::string_view RECORD = "ElasticsearchConfig";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}
}  // namespace

const std::vector<std::string>& ElasticsearchConfig::model_fields() {
  // Never destroyed: a scheduler thread may still use it while the process exits.
  static const auto& fields = *new std::vector<std::string>{
      "collection_name", "host",     "port",    "user",
      "password",        "cloud_id", "api_key", "embedding_model_dims",
      "verify_certs",    "use_ssl",  "auto_create_index", "custom_search_query", "headers"};
  return fields;
}

ElasticsearchConfig ElasticsearchConfig::from_map(const ValueMap& options) {
  std::vector<std::string> extra;
  for (const auto& [key, value] : options) {
    bool known = false;
    for (const auto& field : model_fields()) known = known || field == key;
    if (!known) extra.push_back(key);
  }
  if (!extra.empty())
    throw ValidationError("Extra fields not allowed: " + joined(extra) +
                          ". Please input only the following fields: " + joined(model_fields()));

  ElasticsearchConfig config;
  for (const auto& [key, value] : options) {
    if (key == "collection_name") {
      auto text = detail::optional_text(RECORD, key, value);
      if (text) config.collection_name = *text;
    } else if (key == "host") {
      config.host = detail::optional_text(RECORD, key, value);
    } else if (key == "port") {
      config.port = detail::optional_integer(RECORD, key, value);
    } else if (key == "user") {
      config.user = detail::optional_text(RECORD, key, value);
    } else if (key == "password") {
      config.password = detail::optional_text(RECORD, key, value);
    } else if (key == "cloud_id") {
      config.cloud_id = detail::optional_text(RECORD, key, value);
    } else if (key == "api_key") {
      config.api_key = detail::optional_text(RECORD, key, value);
    } else if (key == "embedding_model_dims") {
      if (!value.is_null()) config.embedding_model_dims = detail::integer(RECORD, key, value);
    } else if (key == "verify_certs") {
      if (!value.is_null()) config.verify_certs = detail::boolean(RECORD, key, value);
    } else if (key == "use_ssl") {
      if (!value.is_null()) config.use_ssl = detail::boolean(RECORD, key, value);
    } else if (key == "auto_create_index") {
      if (!value.is_null()) config.auto_create_index = detail::boolean(RECORD, key, value);
    } else if (key == "custom_search_query") {
      if (value.is_null()) continue;
      auto fn = value.object_as<CustomSearchQuery>();
      if (!fn)
        throw ValidationError("1 validation error for ElasticsearchConfig\ncustom_search_query\n"
                              "  Input should be callable [input_type=" + value.type_name() + "]");
      config.custom_search_query = std::move(fn);
    } else if (key == "headers") {
      if (value.is_null()) continue;
      if (!value.is_map() || value.contains_object())
        throw ValidationError("1 validation error for ElasticsearchConfig\nheaders\n"
                              "  Input should be a valid dictionary [input_type=" +
                              value.type_name() + "]");
      config.headers = value.to_json();
    }
  }
  if (!(config.cloud_id && !config.cloud_id->empty()) && !(config.host && !config.host->empty()))
    throw ValidationError("Either cloud_id or host must be provided");
  return config;
}

}  // namespace zelk::mem0
