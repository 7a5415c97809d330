#pragma once
// The embedder provider contract of the engine: a configuration record that keeps further
// options, and an awaitable embed, awaited on the caller's event loop.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/cleanup_hooks.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/mem0/configs/record.hpp>

namespace zelk::mem0 {

class BaseEmbedderConfig : public ConfigRecord {
 public:
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::int64_t> embedding_dims;
  // Every further option, in the order given (provider settings, runtime objects).
  ValueMap options;

  std::string type_name() const override { return "BaseEmbedderConfig"; }
  // A further option that holds a value is a link of that name.
  std::optional<Value> runtime_link(std::string_view name) const override;

  // BaseEmbedderConfig(**fields).
  static std::shared_ptr<BaseEmbedderConfig> from_map(const ValueMap& fields);

 protected:
  bool set_field(std::string_view key, const Value& value) override;
};

class EmbeddingBase : public RuntimeObject, public RuntimeLinks, public aio::CleanupHooks {
 public:
  explicit EmbeddingBase(std::shared_ptr<BaseEmbedderConfig> config);

  const std::shared_ptr<BaseEmbedderConfig>& config() const noexcept { return config_; }

  // The vector of `text`; `memory_action` is "add", "search" or "update".
  virtual aio::Task<std::vector<double>> embed(std::string text,
                                               std::optional<std::string> memory_action = std::nullopt) = 0;

  std::string type_name() const override { return "EmbeddingBase"; }
  std::optional<Value> runtime_link(std::string_view name) const override;
  std::optional<aio::CleanupHook> cleanup_hook(std::string_view action) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<BaseEmbedderConfig> config_;
};

}  // namespace zelk::mem0
