// The in-process road: MemoryManager runs the Mem0 engine inside the process, on an
// Elasticsearch index and an OpenAI-compatible model endpoint. This demo starts loopback
// stand-ins of both, configures the manager through the builders, and adds (both scopes, with
// inference), searches (important memories first, reranked), lists (one scope; keywords and a
// time window), updates and deletes.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk/py/datetime.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_inference/openai_invoker.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::enums::MemoryScope;
using zelk_memory::memory_manager::MemoryManager;

constexpr const char* kUser = "sam";
constexpr const char* kAgent = "travel-assistant";

// Subtracts 3600 seconds, written as 3600 × 1,000,000 microseconds, from the current UTC time and
// returns it as an ISO-8601 string. The result is the lower bound of the time-window listing
// below.
std::string one_hour_ago() {
  return (zelk::py::DateTime::now_utc() - zelk::py::Microseconds(3600LL * 1000000)).isoformat();
}

// Prints the title with the chunk count, then one line per chunk. The score is appended only when
// the chunk's optional score is set.
void print(const std::string& title, const std::vector<Chunk>& chunks) {
  std::cout << title << " (" << chunks.size() << ")\n";
  for (const auto& chunk : chunks) {
    std::cout << "  - " << chunk.content;
    if (chunk.score) std::cout << "  [score " << *chunk.score << "]";
    std::cout << "\n";
  }
}

// Runs every operation for one user and agent pair, in an order the later steps rely on. The
// update looks for a memory produced by the first add, and the closing delete and listing see
// everything added before them.
aio::Task<void> conversation(MemoryManager& memory) {
  // With inference: the model draws facts from the user's turns; the assistant's turn yields
  // none, so it is kept verbatim as the assistant's own memory.
  auto kept = co_await memory.add(
      kUser, kAgent,
      {.messages = std::vector{Message::user("I prefer window seats on long flights"),
                               Message::user("I am vegetarian"),
                               Message::assistant("I will book a window seat and a vegetarian meal")},
       .scopes = zelk_memory::clients::ScopeSet{MemoryScope::USER, MemoryScope::ASSISTANT}});
  print("Remembered (with inference)", kept);
  // With infer false the message is kept as given, without the model drawing facts from it. With
  // is_important set, searches that pass include_important return it.
  print("Remembered as important",
        co_await memory.add(kUser, kAgent,
                            {.messages = std::vector{Message::user("My passport expires in May")},
                             .infer = false,
                             .is_important = true}));

  // top_k bounds the query's hits; the important memories come on top of them, first.
  print("Found for 'window seat on a flight' (important memories first, then the top_k=2 reranked hits)",
        co_await memory.search("window seat on a flight", {.user_id = kUser,
                                                           .agent_id = kAgent,
                                                           .top_k = 2,
                                                           .include_important = true,
                                                           .rerank = true}));
  // Limiting the scopes to ASSISTANT lists only the memories kept under the agent's own scope.
  print("The assistant's own memories",
        co_await memory.list_memories(
            {.user_id = kUser, .agent_id = kAgent, .scopes = zelk_memory::clients::ScopeSet{MemoryScope::ASSISTANT}}));
  // The start_time in the metadata bounds the listing to the last hour, and the keywords filter
  // narrows it further to "vegetarian".
  print("Memories about 'vegetarian' from the last hour",
        co_await memory.list_memories({.user_id = kUser,
                                       .agent_id = kAgent,
                                       .metadata = zelk::Json{{"start_time", one_hour_ago()}},
                                       .keywords = std::string("vegetarian")}));

  // No scopes are given here, unlike the assistant-only listing above.
  auto listed = co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent});
  print("All of the user's memories", listed);
  // The match is on exact content. The update therefore runs for each listed chunk with exactly
  // that text, and not at all if the model phrased the fact differently.
  for (const auto& chunk : listed) {
    if (chunk.content != "I am vegetarian") continue;
    // update returns an optional, which is printed only when it holds a chunk.
    auto updated = co_await memory.update(chunk.id, {.new_content = "I am vegan", .user_id = kUser, .agent_id = kAgent});
    if (updated) print("Updated", {*updated});
  }

  // Only the user and agent are given, with no memory ids. The returned chunks are printed as the
  // deleted ones, and the listing after it shows what is left for the same pair.
  print("Deleted", co_await memory.delete_({.user_id = kUser, .agent_id = kAgent}));
  print("Left", co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent}));
}

}  // namespace

int main() {
  zelk::testing::ElasticsearchServer elasticsearch;
  zelk::testing::OpenAIModelServer models;
  std::cout << "== The in-process road: the Mem0 engine runs inside this process, keeping memories in an\n"
               "   Elasticsearch index and calling an OpenAI-compatible endpoint for its model and embeddings.\n";
  std::cout << "Elasticsearch stand-in at " << elasticsearch.base_url() << ", model stand-in at "
            << models.base_url() << "\n";

  // The responder is set before the manager's first operation, because the adds with inference get
  // their facts from the model's replies.
  models.set_chat_responder(zelk::testing::OpenAIModelServer::memory_engine_responder());
  auto em_invoker = std::make_shared<zelk_inference::OpenAIEMInvoker>(zelk_inference::OpenAIInvokerOptions{
      .model_name = "text-embedding-3-small", .api_key = "test-key", .base_url = models.base_url()});
  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  // The index is declared with 64 dimensions, the same number the embedder below is configured to
  // produce.
  builder.set_provider_config("memory_store", "elasticsearch",
                              ValueMap{{"host", elasticsearch.base_url()}, {"collection_name", "memories"},
                                       {"embedding_model_dims", 64}});
  builder.set_provider_config("embedding", "openai",
                              ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"},
                                       {"embedding_dims", 64}, {"openai_base_url", models.base_url()}});
  builder.set_provider_config("llm", "openai",
                              ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"},
                                       {"openai_base_url", models.base_url()}});
  // search uses this reranker when rerank is true, as in the search above.
  builder.set_provider_config("reranker", "zelk_retrieval_similarity", ValueMap{{"em_invoker", em_invoker}});
  // ":memory:" keeps the conversation store only for the life of the process.
  builder.conversation_store_path(":memory:");
  MemoryManager memory({.config = builder.build()});

  aio::EventLoop loop;
  loop.run_until_complete(conversation(memory));
  // Closing the loop releases the engine built on it.
  loop.close();
  return 0;
}
