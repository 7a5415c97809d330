// The hosted platform's client on the wire: authorisation, endpoints, bodies and queries, the
// project lookup, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include <zelk/http/errors.hpp>
#include <zelk/mem0/client/main.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/http_server.hpp>

namespace mem0_http_test {
namespace {

using zelk::testing::HttpRequest;
using zelk::testing::HttpResponse;
using zelk::testing::HttpServer;

class PlatformClient : public ::testing::Test {
 protected:
  Mem0Env env_;
  Json answer_ = {{"results", Json::array()}};
  HttpServer server_{[this](const HttpRequest& request) {
    if (request.path == "/v1/ping/") return HttpResponse::json({{"status", "ok"}, {"org_id", "o/1"}, {"project_id", "p"}});
    return HttpResponse::json(answer_);
  }};

  zelk::mem0::AsyncMemoryClient client(zelk::mem0::AsyncMemoryClientOptions options = {}) {
    if (!options.host) options.host = server_.base_url();
    return zelk::mem0::AsyncMemoryClient("key", std::move(options));
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& request : server_.requests()) {
      lines.push_back(request.method + " " + request.target + (request.body.empty() ? "" : " " + request.body));
    }
    return lines;
  }
};

TEST_F(PlatformClient, KeyAndHostFallBackToTheEnvironment) {
  expect_error<zelk::ValueError>([] { zelk::mem0::AsyncMemoryClient missing(""); },
                                 "Mem0 API Key not provided. Please provide an API Key.");
  EXPECT_EQ(zelk::mem0::AsyncMemoryClient("key").host(), "https://api.mem0.ai");
  env_.env.set("MEM0_API_KEY", "env-key").set("MEM0_API_HOST", server_.base_url() + "//");
  zelk::mem0::AsyncMemoryClient from_env;
  EXPECT_EQ(from_env.api_key(), "env-key");
  EXPECT_EQ(from_env.host(), server_.base_url());
  run(from_env.search({{"query", "q"}}));
  EXPECT_EQ(server_.requests().at(0).headers.get("Authorization"), "Token env-key");
}

TEST_F(PlatformClient, EachOperationHasItsEndpoint) {
  using Call = std::function<aio::Task<Json>(const zelk::mem0::AsyncMemoryClient&)>;
  struct Case {
    std::string name;
    Call call;
    std::string expected;
  };
  const Json tree = {{"AND", {{{"user_id", "u"}}}}};
  const std::vector<Case> cases{
      {"add",
       [](const auto& c) {
         return c.add({{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"user_id", "u"}, {"metadata", nullptr}});
       },
       R"(POST /v1/memories/ {"messages":[{"role":"user","content":"hi"}],"user_id":"u","version":"v2"})"},
      {"search",
       [&](const auto& c) {
         return c.search({{"query", "q"}, {"version", "v2"}, {"top_k", 5}, {"threshold", nullptr}, {"filters", tree}});
       },
       R"(POST /v2/memories/search/ {"query":"q","version":"v2","top_k":5,"filters":{"AND":[{"user_id":"u"}]}})"},
      {"get_all",
       [&](const auto& c) { return c.get_all({{"page", 2}, {"page_size", 100}, {"filters", tree}, {"version", "v2"}}); },
       R"(POST /v2/memories/?page=2&page_size=100 {"filters":{"AND":[{"user_id":"u"}]},"version":"v2"})"},
      {"update",
       [](const auto& c) { return c.update({{"memory_id", "a/b#c"}, {"text", "t"}, {"metadata", {{"k", 1}}}}); },
       R"(PUT /v1/memories/a%2Fb%23c/ {"text":"t","metadata":{"k":1}})"},
      {"batch_delete", [](const auto& c) { return c.batch_delete({{{"memory_id", "a"}}}); },
       R"(DELETE /v1/batch/ {"memories":[{"memory_id":"a"}]})"},
      {"delete_all", [](const auto& c) { return c.delete_all({{"user_id", "u 1"}, {"agent_id", nullptr}}); },
       "DELETE /v1/memories/?user_id=u+1"},
  };
  auto built = client();
  for (const auto& c : cases) {
    server_.clear_requests();
    EXPECT_EQ(run(c.call(built)), answer_) << c.name;
    EXPECT_THAT(sent(), ::testing::ElementsAre(c.expected)) << c.name;
    EXPECT_EQ(server_.requests().at(0).headers.get("Authorization"), "Token key") << c.name;
  }

  server_.clear_requests();
  auto with_project = client({.org_id = "o", .project_id = "p"});
  run(with_project.delete_all({{"agent_id", "a"}}));
  EXPECT_THAT(sent(), ::testing::ElementsAre("DELETE /v1/memories/?org_id=o&project_id=p&agent_id=a"));
}

TEST_F(PlatformClient, RowReadingsLeaveOutEmptyRowsTheWholeReadingKeeps) {
  auto platform = client();
  answer_ = Json::parse(R"({"results": [{}, {"id": "a"}, {}], "other": [{}]})");
  const Json kept = Json::parse(R"({"results": [{"id": "a"}], "other": [{}]})");
  for (const auto& read : {run(platform.add_rows({{"messages", "hi"}})), run(platform.search_rows({{"query", "q"}})),
                           run(platform.get_all_rows(Json::object()))}) {
    EXPECT_EQ(read.value, kept);
    EXPECT_EQ(read.empty_rows, 2u);
  }
  EXPECT_EQ(run(platform.search({{"query", "q"}})), answer_);
  answer_ = Json::parse(R"([{}, {"id": "a"}])");
  EXPECT_EQ(run(platform.search_rows({{"query", "q"}})).value, Json::parse(R"([{"id": "a"}])"));
  EXPECT_EQ(run(platform.add_rows({{"messages", "hi"}})).value, answer_);
}

TEST_F(PlatformClient, RefusesIncompleteCallsBeforeSending) {
  auto built = client();
  EXPECT_THROW(run(built.update({{"memory_id", "m"}, {"text", nullptr}})), zelk::ValueError);
  EXPECT_THROW(run(built.update({{"memory_id", "m"}, {"data", "x"}})), zelk::TypeError);
  EXPECT_THROW(run(built.update({{"text", "x"}})), zelk::TypeError);
  EXPECT_THROW(run(built.delete_all({{"user_id", nullptr}})), zelk::ValueError);
  EXPECT_THROW(run(built.add({{"user_id", "u"}})), zelk::TypeError);
  EXPECT_THROW(run(built.batch_delete({{"memory_id", "m"}})), zelk::TypeError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PlatformClient, StatusErrorsCarryTheAnswer) {
  auto built = client();
  server_.fail_next(404, R"({"detail": "Invalid page."})");
  try {
    run(built.get_all({{"page", 3}, {"filters", {{"AND", Json::array()}}}}));
    ADD_FAILURE() << "404 accepted";
  } catch (const zelk::http::HTTPStatusError& error) {
    EXPECT_EQ(error.response().status, 404);
    EXPECT_EQ(error.response().body, R"({"detail": "Invalid page."})");
  }
}

TEST_F(PlatformClient, ProjectLookupLearnsOrganisationAndProjectOnce) {
  answer_ = {{"name", "zelk-app"}};
  auto built = client();
  EXPECT_EQ(run(built.project.get()), answer_);
  EXPECT_EQ(run(built.project.get()), answer_);
  EXPECT_THAT(sent(), ::testing::ElementsAre("GET /v1/ping/", "GET /api/v1/orgs/organizations/o%2F1/projects/p/",
                                             "GET /api/v1/orgs/organizations/o%2F1/projects/p/"));

  server_.clear_requests();
  auto configured = client({.org_id = "org", .project_id = "proj"});
  run(configured.project.get());
  EXPECT_THAT(sent(), ::testing::ElementsAre("GET /api/v1/orgs/organizations/org/projects/proj/"));
}

TEST_F(PlatformClient, ProjectLookupWithoutOrganisationFails) {
  HttpServer bare([](const HttpRequest&) { return HttpResponse::json({{"status", "ok"}}); });
  auto built = client({.host = bare.base_url()});
  expect_error<zelk::ValueError>([&] { run(built.project.get()); },
                                 "org_id and project_id must be set to access project operations");
  EXPECT_EQ(bare.requests().size(), 1u);
}

}  // namespace
}  // namespace mem0_http_test
