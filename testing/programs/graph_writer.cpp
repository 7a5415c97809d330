// graph_writer: one knowledge-graph writer in a process of its own, so that a test can run writers
// whose turns are not shared.
//
//   graph_writer bolt://127.0.0.1:7687 FIRST COUNT
//
// Connects a knowledge client to the server (user "neo4j", password "zelk-test"), prints "ready",
// then answers each line of its input: "upsert" writes the shared-node rows FIRST .. FIRST+COUNT-1
// (zelk_testing/shared_node_writers.hpp), "delete" deletes them; each answered by one line, "done"
// or "error <what>". It ends at the end of its input.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_testing/shared_node_writers.hpp>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: graph_writer URI FIRST COUNT\n";
    return 2;
  }
  using zelk::testing::SharedNodeWrite;
  const std::string uri = argv[1];
  const int first = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  zelk::aio::EventLoop loop;
  auto store = std::make_shared<zelk_datastore::Neo4jGraphDataStore>(uri, "neo4j", "zelk-test", 4);
  auto client = std::make_shared<zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient>(
      store, zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClientOptions{.store_uri = uri});
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    try {
      if (line != "upsert" && line != "delete") throw std::invalid_argument("unknown request: " + line);
      loop.run_until_complete(zelk::testing::write_shared_node_rows(
          client, line == "upsert" ? SharedNodeWrite::kUpsert : SharedNodeWrite::kDelete, first, count));
      std::cout << "done" << std::endl;
    } catch (const std::exception& error) {
      std::cout << "error " << error.what() << std::endl;
    }
  }
  loop.run_until_complete(client->aclose());
  loop.close();
  return 0;
}
