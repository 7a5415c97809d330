#pragma once
// A workload for knowledge-graph writers whose turns are not shared: memory rows of one user that
// all name the company "Acme", each with a person of its own who works there. Writers split the
// row indexes between them; the graph must end with every row an owner of Acme, and with nothing
// once every row is deleted. `graph_writer` (testing/programs) runs one such writer in a process
// of its own.
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include "knowledge/stores/graph_data_store_knowledge_client.hpp"

namespace zelk::testing {

// The storage id of the shared node.
inline constexpr const char* kSharedNodeId = "memory:u1:company:acme";

// Row `index`: "kg-memory-row:shared-<index>" of user "u1": Acme, "Person <index>" and the
// person's WORKS_AT relationship to Acme.
zelk_memory::knowledge::models::GraphContribution shared_node_row(int index);
zelk_memory::knowledge::models::KnowledgeDeleteTarget shared_node_row_target(int index);

enum class SharedNodeWrite { kUpsert, kDelete };

// Writes (or deletes) the rows first .. first + count - 1, one after another.
zelk::aio::Task<void> write_shared_node_rows(
    std::shared_ptr<zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient> client, SharedNodeWrite write,
    int first, int count);

}  // namespace zelk::testing
