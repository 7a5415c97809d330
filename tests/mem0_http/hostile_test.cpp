// Hostile answers and careless callers on the whole HTTP road of Mem0Client: nothing crashes,
// a bad answer is a handled decode error, bad caller input is refused before any request.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fixture.hpp"
#include <zelk/errors.hpp>
#include "clients/mem0/http/mem0_client.hpp"
#include <zelk_testing/hostile_json.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/log_capture.hpp>

namespace mem0_http_test {
namespace {

using zelk::testing::HttpRequest;
using zelk::testing::HttpResponse;
using zelk::testing::HttpServer;
using zelk::testing::LogCapture;
using zelk_core::Chunk;

class HostileRoad : public ::testing::Test {
 protected:
  Mem0Env env_;
  std::string answer_ = R"({"results": []})";
  HttpServer server_{[this](const HttpRequest&) {
    return HttpResponse{.headers = {{"Content-Type", "application/json"}}, .body = answer_};
  }};
  mhttp::Mem0Client client_{{.api_key = "key", .host = server_.base_url()}};
};

TEST_F(HostileRoad, AnswersNestedTooDeepAreHandledDecodeErrors) {
  const std::string deep = zelk::testing::deep_json_text(100000);
  const std::string decode_error = "maximum JSON nesting depth of 512 exceeded";
  struct Case {
    std::string answer;
    std::function<aio::Task<std::vector<Chunk>>()> call;
    std::string warning;
  };
  const Case cases[] = {
      {R"({"results": [)" + deep + "]}", [&] { return client_.search("tea", {.user_id = "u1"}); },
       "[search] Failed: " + decode_error},
      {R"({"results": )" + deep + "}", [&] { return client_.list_memories({.user_id = "u1"}); },
       "[list_memories] Failed: " + decode_error},
      {R"({"results": [{"id": "m1", "memory": )" + deep + "}]}",
       [&] { return client_.add("u1", "a1", {.messages = std::vector{zelk_inference::Message::user("hi")}}); },
       "[add] Engine add failed for scope USER: " + decode_error},
      {zelk::testing::deep_json_text(200000, false), [&] { return client_.search("tea", {.user_id = "u1"}); },
       "[search] Failed: " + decode_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    answer_ = c.answer;
    LogCapture logs;
    EXPECT_TRUE(run(c.call()).empty());
    EXPECT_TRUE(logs.contains("WARNING", c.warning)) << ::testing::PrintToString(logs.messages());
  }
}

TEST_F(HostileRoad, EmptyRowsAreLeftOutAsTheAnswerIsRead) {
  // An answer of empty rows costs little more than its text; the rows with fields come through.
  answer_ = R"({"results": [{}, {"id": "m1", "memory": "tea"}, { }, {}]})";
  const auto ids = [](const std::vector<Chunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& chunk : chunks) out.push_back(chunk.id);
    return out;
  };
  const std::vector<std::string> m1{"m1"};
  EXPECT_EQ(ids(run(client_.search("tea", {.user_id = "u1"}))), m1);
  EXPECT_EQ(ids(run(client_.list_memories({.user_id = "u1"}))), m1);
  {
    LogCapture logs;
    EXPECT_EQ(ids(run(client_.add("u1", "a1", {.messages = std::vector{zelk_inference::Message::user("hi")}}))), m1);
    EXPECT_TRUE(logs.contains("WARNING", "Skipped 3 empty rows of the answer: a row without fields holds no memory"))
        << ::testing::PrintToString(logs.messages());
  }
  // A scope scan's empty rows name no memory: the delete neither sends nor answers one for them.
  server_.clear_requests();
  EXPECT_EQ(ids(run(client_.delete_({.user_id = "u1"}))), m1);
  std::vector<std::string> deletes;
  for (const auto& request : server_.requests())
    if (request.method == "DELETE") deletes.push_back(request.path);
  EXPECT_EQ(deletes, (std::vector<std::string>{"/memories/m1"}));
}

TEST_F(HostileRoad, CallerMetadataIsRefusedBeforeAnyRequest) {
  const std::string too_deep = "metadata nest deeper than 256 levels";
  const std::string not_finite = "metadata hold inf, which JSON cannot carry";
  for (bool deep : {true, false}) {
    auto metadata = [&] {
      return deep ? zelk::testing::deep_json(100000) : Json{{"score", INFINITY}};
    };
    const std::function<void()> calls[] = {
        [&] { run(client_.add("u1", "a1", {.metadata = metadata()})); },
        [&] { run(client_.search("tea", {.user_id = "u1", .metadata = metadata()})); },
        [&] { run(client_.list_memories({.user_id = "u1", .metadata = metadata()})); },
        [&] { run(client_.delete_({.user_id = "u1", .metadata = metadata()})); },
        [&] { run(client_.delete_by_user_query("tea", {.user_id = "u1", .metadata = metadata()})); },
        [&] { run(client_.update("m1", {.metadata = metadata(), .user_id = "u1"})); },
    };
    for (const auto& call : calls) expect_error<zelk::ValueError>(call, deep ? too_deep : not_finite);
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace mem0_http_test
