// The knowledge graph on the in-process road: MemoryManager keeps memories in the engine
// (Elasticsearch and an OpenAI-compatible model) and their entities and relationships in Neo4j.
// This demo starts loopback stand-ins of all three, adds two memories, searches (memories and
// facts side by side), updates one memory (its facts follow) and deletes it (its facts go).
#include <iostream>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk_core/chunk.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include <zelk_memory/memory_manager.hpp>
#include <zelk_testing/elasticsearch_server.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/openai_model_server.hpp>

namespace {

namespace aio = zelk::aio;
using zelk::ValueMap;
using zelk_core::Chunk;
using zelk_inference::Message;
using zelk_memory::memory_manager::MemoryManager;

constexpr const char* kUser = "alice";
constexpr const char* kAgent = "assistant";

void print(const std::string& title, const std::vector<Chunk>& chunks) {
  std::cout << title << " (" << chunks.size() << ")\n";
  for (const auto& chunk : chunks) {
    // A chunk counts as a fact when its metadata has kg_source_kind set to "kg", or when its
    // content holds the " -[" of the A -[T]-> B form. Any other chunk prints as a memory.
    const bool fact = chunk.metadata.value("kg_source_kind", "") == "kg" || chunk.content.find(" -[") != std::string::npos;
    std::cout << "  - " << (fact ? "fact:   " : "memory: ") << chunk.content << "\n";
  }
}

void print_graph(const zelk::testing::Neo4jServer& neo4j) {
  // Maps each node's element id to its name property, or to an empty string when it has none, so
  // that relationship endpoints print by name. Through operator[], an id with no node also prints
  // as empty.
  std::map<std::string, std::string> names;
  for (const auto& node : neo4j.nodes()) names[node["element_id"].get<std::string>()] = node["properties"].value("name", "");
  std::cout << "Graph (" << neo4j.relationships().size() << ")\n";
  for (const auto& r : neo4j.relationships()) {
    std::cout << "  - " << names[r["start"].get<std::string>()] << " -[" << r["type"].get<std::string>() << "]-> "
              << names[r["end"].get<std::string>()] << "\n";
  }
}

aio::Task<void> conversation(MemoryManager& memory, const zelk::testing::Neo4jServer& neo4j) {
  // The returned chunks are kept so that the update and the delete can reach this memory by id.
  // at(0) throws if the add returned no chunk.
  auto alice = co_await memory.add(kUser, kAgent, {.messages = std::vector{Message::user("Alice works at Acme")}, .infer = false});
  co_await memory.add(kUser, kAgent, {.messages = std::vector{Message::user("Bob works at Acme")}, .infer = false});
  print_graph(neo4j);
  // A threshold of 0.0 keeps similarity from cutting any memory out of the results.
  print("Search: Where does Alice work?",
        co_await memory.search("Where does Alice work at Acme?", {.user_id = kUser, .agent_id = kAgent, .threshold = 0.0}));
  // The relationships printed next show how the graph changed with the new content.
  co_await memory.update(alice.at(0).id, {.new_content = "Alice lives in Paris", .user_id = kUser, .agent_id = kAgent});
  std::cout << "Updated: Alice lives in Paris\n";
  print_graph(neo4j);
  // Only Alice's memory is named, so Bob's memory stays, as the final listing shows.
  co_await memory.delete_({.memory_ids = std::vector<std::string>{alice.at(0).id}, .user_id = kUser, .agent_id = kAgent});
  std::cout << "Deleted Alice's memory\n";
  print_graph(neo4j);
  print("Left", co_await memory.list_memories({.user_id = kUser, .agent_id = kAgent}));
}

}  // namespace

int main() {
  zelk::testing::ElasticsearchServer es;
  zelk::testing::OpenAIModelServer models;
  // The responder is set before the manager's first operation, because the graph's entities and
  // relationships come from the model's replies.
  models.set_chat_responder(zelk::testing::OpenAIModelServer::graph_extraction_responder());
  zelk::testing::Neo4jServer neo4j;

  zelk_memory::builder::memory_manager::MemoryManagerConfigBuilder builder;
  builder.set_provider_config("memory_store", "elasticsearch",
                              ValueMap{{"host", es.base_url()}, {"collection_name", "memories"}, {"embedding_model_dims", 64}});
  builder.set_provider_config("embedding", "openai",
                              ValueMap{{"model", "text-embedding-3-small"}, {"api_key", "test-key"}, {"embedding_dims", 64},
                                       {"openai_base_url", models.base_url()}});
  builder.set_provider_config("llm", "openai",
                              ValueMap{{"model", "gpt-4o-mini"}, {"api_key", "test-key"}, {"openai_base_url", models.base_url()}});
  builder.conversation_store_path(":memory:");
  builder.knowledge_graph.text_to_graph.openai({.model_id = "gpt-4o-mini", .api_key = "test-key", .base_url = models.base_url()});
  builder.knowledge_graph.graph_data_store.neo4j({.uri = neo4j.uri("bolt"), .user = "neo4j", .password = "zelk-test"});
  MemoryManager memory({.config = builder.build()});

  aio::EventLoop loop;
  loop.run_until_complete(conversation(memory, neo4j));
  // aclose is run to completion on the loop before the loop closes.
  loop.run_until_complete(memory.aclose());
  loop.close();
  return 0;
}
