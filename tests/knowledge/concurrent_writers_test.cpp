// Knowledge-graph writers whose turns are not shared, on one Neo4j server: two clients of two
// spellings of the server's address in this process, and a writer in a second process. Forty
// memory rows name one company; every row must own it, and once every row is deleted nothing of
// them may be left.
#include "knowledge/stores.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/gather.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_testing/neo4j_server.hpp>
#include <zelk_testing/shared_node_writers.hpp>

extern char** environ;

namespace {

namespace aio = zelk::aio;
using zelk::Json;
using zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClient;
using zelk::testing::SharedNodeWrite;

// The graph_writer program, built beside the test programs.
std::string writer_program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testing" / "graph_writer").string();
}

// A program spoken to line by line through its standard input and output.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = fdopen(in[1], "w");
    out_ = fdopen(out[0], "r");
  }
  ~LineProcess() {
    std::fclose(in_);  // the end of its input ends it
    std::fclose(out_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  std::string line() {
    std::string text;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

std::shared_ptr<GraphDataStoreKnowledgeClient> client_of(const std::string& uri) {
  auto store = std::make_shared<zelk_datastore::Neo4jGraphDataStore>(uri, "neo4j", "zelk-test", 4);
  return std::make_shared<GraphDataStoreKnowledgeClient>(
      store, zelk_memory::knowledge::stores::GraphDataStoreKnowledgeClientOptions{.store_uri = uri});
}

// The owner source ids of the shared node; none when it is gone.
std::set<std::string> shared_node_owners(const zelk::testing::Neo4jServer& server, bool& present) {
  present = false;
  for (const Json& node : server.nodes()) {
    if (node["properties"].value("id", "") != zelk::testing::kSharedNodeId) continue;
    present = true;
    const Json owners = node["properties"].value("kg_owner_source_ids", Json::array());
    return owners.get<std::set<std::string>>();
  }
  return {};
}

// Rows 0-13 from bolt://127.0.0.1, rows 14-26 from bolt://localhost (the same server), rows
// 27-39 from the second process; the upserts of all three at once, then their deletes.
TEST(ConcurrentWritersTest, WritersWithoutSharedTurnsKeepEveryOwnerAndLeaveNothingBehind) {
  zelk::testing::Neo4jServer server;
  const std::string port = std::to_string(server.port());
  LineProcess other({writer_program(), "bolt://127.0.0.1:" + port, "27", "13"});
  ASSERT_EQ(other.line(), "ready");
  auto numeric = client_of("bolt://127.0.0.1:" + port);
  auto named = client_of("bolt://localhost:" + port);
  aio::EventLoop loop;

  other.send("upsert");
  loop.run_until_complete(aio::gather(zelk::testing::write_shared_node_rows(numeric, SharedNodeWrite::kUpsert, 0, 14),
                                      zelk::testing::write_shared_node_rows(named, SharedNodeWrite::kUpsert, 14, 13)));
  ASSERT_EQ(other.line(), "done");
  bool present = false;
  const std::set<std::string> owners = shared_node_owners(server, present);
  ASSERT_TRUE(present);
  std::vector<std::string> lost;
  for (int index = 0; index < 40; ++index) {
    const std::string source = "kg-memory-row:shared-" + std::to_string(index);
    if (!owners.contains(source)) lost.push_back(source);
  }
  EXPECT_EQ(lost.size(), 0u) << "owners of Acme lost: " << lost.size() << " of 40";
  EXPECT_EQ(server.nodes().size(), 41u);  // Acme and one person per row, each once
  EXPECT_EQ(server.relationships().size(), 40u);

  other.send("delete");
  loop.run_until_complete(aio::gather(zelk::testing::write_shared_node_rows(numeric, SharedNodeWrite::kDelete, 0, 14),
                                      zelk::testing::write_shared_node_rows(named, SharedNodeWrite::kDelete, 14, 13)));
  ASSERT_EQ(other.line(), "done");
  const std::set<std::string> left = shared_node_owners(server, present);
  EXPECT_EQ(left.size(), 0u) << "deleted owners left on Acme: " << left.size();
  EXPECT_FALSE(present) << "Acme left behind";
  EXPECT_EQ(server.nodes().size(), 0u);
  EXPECT_EQ(server.relationships().size(), 0u);

  loop.run_until_complete(numeric->aclose());
  loop.run_until_complete(named->aclose());
  loop.close();
}

}  // namespace
