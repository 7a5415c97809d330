// The standins program: addresses on one JSON line, fixed or free ports, and how it stops.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/http/client.hpp>
#include <zelk/json.hpp>
#include <zelk_datastore/neo4j_graph_data_store.hpp>
#include <zelk_testing/http_server.hpp>

extern char** environ;

namespace {

// The program started with `args`, its standard output and error read through pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    args.insert(args.begin(), ZELK_STANDINS_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::fclose(out_);
    std::fclose(err_);
  }

  static std::string line_of(std::FILE* file) {
    std::string line;
    for (int c; (c = std::fgetc(file)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  std::string output_line() { return line_of(out_); }
  std::string error_line() { return line_of(err_); }
  void signal(int number) { kill(pid_, number); }
  // The exit status once the program has ended (-1: ended otherwise).
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

int get_status(const std::string& url, zelk::http::Headers headers = {}) {
  zelk::aio::EventLoop loop;
  zelk::http::Client client({.base_url = url});
  return loop.run_until_complete(client.request({.method = "GET", .path = "", .headers = std::move(headers)})).status;
}

TEST(StandinsProgram, PrintsTheAddressesAndStopsOnSignals) {
  for (int stop : {SIGTERM, SIGINT}) {
    Program program({"--elasticsearch", "0", "--openai", "0", "--mem0", "0", "--neo4j", "0"});
    zelk::Json addresses = zelk::parse_json(program.output_line());
    ASSERT_EQ(addresses.size(), 4u) << addresses;
    // The Neo4j stand-in speaks Bolt and knows the test user.
    {
      zelk::aio::EventLoop loop;
      zelk_datastore::Neo4jGraphDataStore graph(addresses["neo4j"].get<std::string>(), "neo4j", "zelk-test", 1);
      loop.run_until_complete(graph.upsert_node({.id = "n", .type = "t", .metadata = std::nullopt}));
    }
    EXPECT_EQ(get_status(addresses["elasticsearch"].get<std::string>()), 200);
    // The OpenAI stand-in lives under its API prefix and wants its key.
    std::string openai = addresses["openai"].get<std::string>();
    EXPECT_EQ(openai.substr(openai.size() - 3), "/v1");
    EXPECT_EQ(get_status(openai + "/models"), 401);
    EXPECT_EQ(get_status(addresses["mem0"].get<std::string>() + "/memories", {{"Authorization", "Token test-key"}}), 400);
    program.signal(stop);
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST(StandinsProgram, TakesTheGivenPortAndRefusesATakenOne) {
  // A port held by a listening socket: the program says so and fails.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t length = sizeof address;
  getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  std::string port = std::to_string(ntohs(address.sin_port));
  {
    Program program({"--openai", port});
    EXPECT_NE(program.error_line().find("cannot listen on 127.0.0.1:" + port), std::string::npos);
    EXPECT_EQ(program.wait(), 1);
  }
  close(held);

  // Once free, the program takes it.
  Program program({"--mem0", port, "--for", "30"});
  EXPECT_EQ(zelk::parse_json(program.output_line()), zelk::Json({{"mem0", "http://127.0.0.1:" + port}}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST(StandinsProgram, TheMem0StandInAnswersAsTheOpenSourceServerWhenAsked) {
  auto missing_memory = [](const std::string& mem0) {
    zelk::aio::EventLoop loop;
    zelk::http::Client client({.base_url = mem0, .headers = {{"Authorization", "Token test-key"}}});
    return loop.run_until_complete(client.request({.method = "GET", .path = "memories/none"}));
  };
  {
    Program program({"--mem0", "0", "--mem0-like", "open-source"});
    auto answer = missing_memory(zelk::parse_json(program.output_line())["mem0"].get<std::string>());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(zelk::parse_json(answer.body), zelk::Json(nullptr));
  }
  Program program({"--mem0", "0", "--mem0-like", "protocol"});
  EXPECT_EQ(missing_memory(zelk::parse_json(program.output_line())["mem0"].get<std::string>()).status, 404);
}

TEST(StandinsProgram, RunsForTheGivenTimeAndRefusesBadArguments) {
  Program timed({"--for", "0.1"});
  zelk::Json addresses = zelk::parse_json(timed.output_line());
  EXPECT_EQ(addresses.size(), 4u);  // no stand-in named: all of them
  EXPECT_EQ(timed.wait(), 0);

  const std::vector<std::vector<std::string>> refused = {
      {"--elasticsearch", "65536"}, {"--openai", "x"}, {"--neo"}, {"--for", "-1"}, {"--mem0", "1", "--mem0", "2"},
      {"--bogus", "1"}, {"extra"}, {"--mem0-like", "closed"}, {"--mem0-like", "open-source", "--mem0-like", "protocol"}};
  for (const auto& args : refused) {
    Program program(args);
    EXPECT_EQ(program.wait(), 2) << args.front();
  }
}

}  // namespace
