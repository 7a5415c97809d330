// The in-process road: MemoryManager runs the Mem0 engine inside the process, on an
// Elasticsearch index and an OpenAI-compatible model endpoint. This demo starts loopback
// stand-ins of both, configures the manager through the builders, and adds, searches (with
// reranking), lists, updates and deletes.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_memory/builder/memory_manager/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;

constexpr const char* kUser = "sam";
constexpr const char* kAgent = "travel-assistant";

void print(const std::string& title, const std::vector<Chunk>& chunks) {
  std::cout << title << " (" << chunks.size() << ")\n";
  for (const auto& chunk : chunks) {
    std::cout << "  - " << chunk.content;
    if (chunk.score) std::cout << "  [score " << *chunk.score << "]";
    std::cout << "\n";
  }
}

aio::Task<void> conversation(MemoryManager& memory) {
  auto kept = co_await memory.add(
      kUser, kAgent,
      {.messages = std::vector{Message::user("I prefer window seats on long flights"),
                               Message::user("I am vegetarian"), Message::user("My passport expires in May")},
       .infer = false});
  print("Remembered", kept);

  print("Found for 'window seat on a flight' (reranked)",
        co_await memory.search("window seat on a flight",
                               {.user_id = kUser, .agent_id = kAgent, .top_k = 2, .rerank = true}));

  auto listed = co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent});
  print("All memories", listed);

  for (const auto& chunk : listed) {
    if (chunk.content != "I am vegetarian") continue;
    auto updated = co_await memory.update(chunk.id, {.new_content = "I am vegan", .user_id = kUser, .agent_id = kAgent});
    if (updated) print("Updated", {*updated});
  }

  print("Deleted", co_await memory.delete_({.user_id = kUser, .agent_id = kAgent}));
  print("Left", co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent}));
}

}  // namespace

int main() {
  zelk::testing::ElasticsearchServer elasticsearch;
  zelk::testing::OpenAIModelServer models;
  std::cout << "Elasticsearch stand-in at " << elasticsearch.base_url() << ", model stand-in at "
            << models.base_url() << "\n";

  auto em_invoker = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models.base_url()});
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  builder.set_provider_config("memory_store", "elasticsearch",
                              ValueMap{{"host", elasticsearch.base_url()}, {"collection_name", "memories"},
                                       {"embedding_model_dims", 64}});
  builder.set_provider_config("embedding", "openai",
                              ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"},
                                       {"embedding_dims", 64}, {"openai_base_url", models.base_url()}});
  builder.set_provider_config("llm", "openai",
                              ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"},
                                       {"openai_base_url", models.base_url()}});
  builder.set_provider_config("reranker", "zelk_retrieval_similarity", ValueMap{{"em_invoker", em_invoker}});
  builder.conversation_store_path(":memory:");
  MemoryManager memory({.config = builder.build()});

  aio::EventLoop loop;
  loop.run_until_complete(conversation(memory));
  // Closing the loop releases the engine built on it.
  loop.close();
  return 0;
}
