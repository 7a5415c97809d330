#include <zelk_testing/shared_node_writers.hpp>

namespace zelk::testing {

using zelk_memory::knowledge::models::GraphContribution;
using zelk_memory::knowledge::models::KnowledgeDeleteTarget;

GraphContribution shared_node_row(int index) {
  const std::string person = "Person " + std::to_string(index);
  return GraphContribution(
      {.source_id = "kg-memory-row:shared-" + std::to_string(index),
       .user_id = "u1",
       .nodes = {{.id = "Acme", .type = "Company", .metadata = std::nullopt},
                 {.id = person, .type = "Person", .metadata = std::nullopt}},
       .edges = {{.id = "e", .type = "WORKS_AT", .source_id = person, .target_id = "Acme", .metadata = std::nullopt}}});
}

KnowledgeDeleteTarget shared_node_row_target(int index) {
  const std::string memory_id = "shared-" + std::to_string(index);
  return KnowledgeDeleteTarget({.memory_id = memory_id, .source_id = "kg-memory-row:" + memory_id, .user_id = "u1"});
}

zelk::aio::Task<void> write_shared_node_rows(
    std::shared_ptr<zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient> client, SharedNodeWrite write,
    int first, int count) {
  for (int index = first; index < first + count; ++index) {
    if (write == SharedNodeWrite::kUpsert) {
      co_await client->upsert_contribution(shared_node_row(index));
    } else {
      co_await client->delete_contribution(shared_node_row_target(index));
    }
  }
}

}  // namespace zelk::testing
