// Points the in-process road at real servers: an Elasticsearch 8 cluster keeps the memories, an
// OpenAI-compatible endpoint runs the model and the embedder. Nothing is contacted before the
// manager's first operation.
#include <cstdlib>
#include <string>

#include <zelk_memory/zelk_memory.hpp>

int main() {
  const char* openai_key = std::getenv("OPENAI_API_KEY");
  const std::string key = openai_key ? openai_key : "";
  auto builder = zelk_memory::MemoryManagerConfig::builder();
  builder.set_provider_config("memory_store", "elasticsearch",
                              {{"host", "https://es.example.com"}, {"port", 9200},
                               {"collection_name", "memories"}, {"embedding_model_dims", 1536}});
  builder.set_provider_config("embedding", "openai",
                              {{"model", "text-embedding-3-small"}, {"api_key", key},
                               {"embedding_dims", 1536}, {"openai_base_url", "https://llm.example.com/v1"}});
  builder.set_provider_config("llm", "openai", {{"model", "gpt-4o-mini"}, {"api_key", key},
                                                {"openai_base_url", "https://llm.example.com/v1"}});
  builder.conversation_store_path("/var/lib/app/memory-history.db");  // a writable folder, or one it may create
  zelk_memory::MemoryManager manager({.config = builder.build()});
  // ... co_await manager.add(...), manager.search(...) on an event loop, as in remember.cpp.
}
