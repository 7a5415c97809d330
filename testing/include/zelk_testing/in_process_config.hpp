#pragma once
// A configuration of the in-process road on the stand-ins: the library's Elasticsearch store at
// `store_url` (collection "memories", 64 dimensions), the embedder and the chat model of an
// OpenAI-compatible server at `models_url` (key "test-key"), and the in-memory history.
//
//   zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
//   zelk::testing::in_process_config(builder, es.base_url(), models.base_url());
//   MemoryManager manager({.config = builder.build()});
#include <string>

#include <zelk/value.hpp>
#include <zelk_memory/config.hpp>

namespace zelk::testing {

inline void in_process_config(zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder& builder,
                              const std::string& store_url, const std::string& models_url) {
  using zelk::ValueMap;
  builder.set_provider_config("memory_store", "elasticsearch",
                              ValueMap{{"host", store_url}, {"collection_name", "memories"}, {"embedding_model_dims", 64}});
  builder.set_provider_config("embedding", "openai",
                              ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"}, {"embedding_dims", 64},
                                       {"openai_base_url", models_url}});
  builder.set_provider_config("llm", "openai",
                              ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"}, {"openai_base_url", models_url}});
  builder.conversation_store_path(":memory:");
}

}  // namespace zelk::testing
