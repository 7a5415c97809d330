#include <zelk/mem0/embeddings/base.hpp>

namespace zelk::mem0 {

bool BaseEmbedderConfig::set_field(std::string_view key, const Value& value) {
  const std::string record = type_name();
  if (key == "model") model = detail::optional_text(record, key, value);
  else if (key == "api_key") api_key = detail::optional_text(record, key, value);
  else if (key == "embedding_dims") embedding_dims = detail::optional_integer(record, key, value);
  else options.set(std::string(key), value);
  return true;
}

std::optional<Value> BaseEmbedderConfig::runtime_link(std::string_view name) const {
  if (const Value* v = options.find(name)) return *v;
  return std::nullopt;
}

std::shared_ptr<BaseEmbedderConfig> BaseEmbedderConfig::from_map(const ValueMap& fields) {
  auto config = std::make_shared<BaseEmbedderConfig>();
  config->assign(fields);
  return config;
}

EmbeddingBase::EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config)
    : config_(std::move(config)) {
  if (!config_) config_ = std::make_shared<BaseEmbedderConfig>();
}

std::optional<Value> EmbeddingBase::runtime_link(std::string_view name) const {
  if (name == "config") return Value(config_);
  return std::nullopt;
}

}  // namespace zelk::mem0
