// The self-hosted REST client on the wire: construction and identity, the redirect guard,
// and the request of each operation, against a loopback server that records requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include <zelk/aio/sleep.hpp>
#include <zelk/http/client.hpp>
#include <zelk/http/errors.hpp>
#include <zelk/errors.hpp>
#include <zelk_testing/hostile_json.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/warning_capture.hpp>

namespace mem0_http_test {
namespace {

using zelk::testing::HttpRequest;
using zelk::testing::HttpResponse;
using zelk::testing::HttpServer;

// The user id the client should derive from the key "key" when no user id is stored. The same
// value should appear in the Mem0-User-ID header.
constexpr const char* kKeyMd5 = "3c6e0b8a9c15224a8228b9a98ca1531d";  // md5("key")

// A server that answers every request with `answer` and records it.
class RecordingServer : public ::testing::Test {
 protected:
  // Holds the environment variables and the stored user id that client construction reads. Tests
  // change it before building each client they check.
  Mem0Env env_;
  // Collects the events the client reports. Tests read and clear `events`, and set `fail_on` to
  // make one named event throw.
  EventRecorder recorder_;
  // Reply body for every request. A test may replace it before calling, as the get test does, and
  // operations hand it back unchanged.
  Json answer_ = {{"results", Json::array()}};
  // Captures `this` and reads answer_ on each request, so later changes to answer_ are seen.
  // answer_ is declared above so it is built before the server can answer.
  HttpServer server_{[this](const HttpRequest&) { return HttpResponse::json(answer_); }};

  // Fills in only the key and host that the caller left unset. An explicit empty key therefore
  // reaches the client, which treats it as not given and falls back to MEM0_API_KEY.
  OpenSelfHostedClient client(mhttp::SelfHostedClientOptions options = {}) {
    if (!options.api_key) options.api_key = "key";
    if (!options.host) options.host = server_.base_url();
    return OpenSelfHostedClient(std::move(options));
  }
  // Flags a test failure when there are zero or several requests, but does not stop the test. On
  // zero it returns an empty request, so the caller's checks fail instead of reading past the end.
  HttpRequest only_request() {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? HttpRequest{} : requests.front();
  }
  // Parses the recorded body, for tests that compare fields rather than exact bytes.
  static Json body(const HttpRequest& request) { return zelk::parse_json(request.body); }
  // Re-encodes the recorded query pairs in their sent order, so a whole query can be compared as
  // one string.
  static std::string query(const HttpRequest& request) { return zelk::http::encode_query(request.query); }
};

// ---- construction and identity ----

TEST_F(RecordingServer, IdentityHeadersComeFromTheKeyOrTheStoredUser) {
  // Only the environment supplies a key here, because the empty key passed below counts as absent.
  env_.env.set("MEM0_API_KEY", "key");
  auto from_env = client({.api_key = ""});
  EXPECT_EQ(from_env.api_key, "key");
  // With no stored user, the id comes from the key, and a key from the argument gives the same id
  // as one from the environment.
  EXPECT_EQ(from_env.user_id, kKeyMd5);
  EXPECT_EQ(client({.api_key = "key"}).user_id, kKeyMd5);
  // A single request is enough to see both identity headers the client attaches.
  run(from_env.get("m1"));
  auto request = only_request();
  EXPECT_EQ(request.headers.get("Authorization"), "Token key");
  EXPECT_EQ(request.headers.get("Mem0-User-ID"), kKeyMd5);

  // Once a user id is stored, it wins over the key-derived id, even when the key differs.
  env_.store_user_id("stored-user");
  EXPECT_EQ(client({.api_key = "other"}).user_id, "stored-user");
}

TEST_F(RecordingServer, MissingKeyFailsBeforeAnythingIsReported) {
  // Covers both an unset MEM0_API_KEY and one set to the empty string; both count as missing.
  for (bool set_empty : {false, true}) {
    if (set_empty) env_.env.set("MEM0_API_KEY", "");
    expect_error<zelk::ValueError>([&] { client({.api_key = ""}); },
                                   "Mem0 API Key not provided. Please provide an API Key or set MEM0_API_KEY.");
  }
  // The key check throws before the init event, so nothing is reported for a failed construction.
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(RecordingServer, EmailAndDefaultUserFallBackToTheEnvironment) {
  // With neither an argument nor a variable, the email falls back to the placeholder and
  // default_user_id stays absent.
  EXPECT_EQ(client().user_email, mhttp::PLACEHOLDER_USER_EMAIL);
  EXPECT_EQ(client().default_user_id, std::nullopt);
  env_.env.set("MEM0_USER_EMAIL", "").set("MEM0_DEFAULT_USER_ID", "");
  // An empty MEM0_USER_EMAIL still yields the placeholder, but an empty MEM0_DEFAULT_USER_ID is
  // kept as an empty string rather than absent.
  EXPECT_EQ(client().user_email, mhttp::PLACEHOLDER_USER_EMAIL);
  EXPECT_EQ(client().default_user_id, "");
  env_.env.set("MEM0_USER_EMAIL", "me@example.org").set("MEM0_DEFAULT_USER_ID", "env-user");
  EXPECT_EQ(client().user_email, "me@example.org");
  // An empty default_user_id argument yields to the environment, while a non-empty one wins over
  // it.
  EXPECT_EQ(client({.default_user_id = ""}).default_user_id, "env-user");
  EXPECT_EQ(client({.default_user_id = "arg-user"}).default_user_id, "arg-user");
}

TEST_F(RecordingServer, BaseUrlFromHostAndPrefix) {
  struct Case {
    std::optional<std::string> host;
    std::string prefix;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {"http://h:1/", "", "http://h:1"},
           {"http://h:1///", "  api/v1  ", "http://h:1/api/v1"},
           {"http://h:1", "/api/", "http://h:1/api/"},
           {"http://h:1", "   ", "http://h:1"},
           {"", "", "https://api.mem0.ai"},
       }) {
    OpenSelfHostedClient built({.api_key = "key", .host = c.host, .api_prefix = c.prefix});
    EXPECT_EQ(built.base_url_, c.expected) << c.host.value_or("<none>") << " + '" << c.prefix << "'";
    // The same URL must also be set on the underlying HTTP client, since requests go through it.
    EXPECT_EQ(built.async_client->base_url(), c.expected);
  }
  auto prefixed = client({.api_prefix = "api/v1"});
  // The prefix applies to operation paths too, so get("m1") goes to /api/v1/memories/m1.
  run(prefixed.get("m1"));
  EXPECT_EQ(only_request().path, "/api/v1/memories/m1");
}

TEST_F(RecordingServer, CallerClientKeepsItsSettingsAndGetsTheIdentity) {
  // A caller-made client starts with a different base URL and its own Authorization header, so the
  // test can see which settings the client replaces.
  auto shared = std::make_shared<zelk::http::Client>(zelk::http::ClientOptions{
      .base_url = "http://elsewhere:1",
      .headers = {{"X-Trace", "t"}, {"Authorization", "old"}},
      .timeout_seconds = 7,
      .follow_redirects = true});
  auto built = client({.client = shared});
  // The caller's client is used as it is, not replaced by a new one.
  EXPECT_EQ(built.async_client, shared);
  // Base URL and identity headers are overwritten. Authorization is replaced in its original
  // position and Mem0-User-ID is appended, while X-Trace, the timeout and follow_redirects stay as
  // the caller set them.
  EXPECT_EQ(shared->base_url(), server_.base_url());
  EXPECT_EQ(shared->headers(), (zelk::http::Headers{{"X-Trace", "t"}, {"Authorization", "Token key"},
                                                    {"Mem0-User-ID", kKeyMd5}}));
  EXPECT_EQ(shared->timeout_seconds(), 7);
  EXPECT_TRUE(shared->follow_redirects());
}

TEST_F(RecordingServer, ConstructionReportsTheInitEvent) {
  // Construction reports exactly one client.init event that points at the built object and carries
  // the full base URL with prefix. It sends no request.
  auto built = client({.api_prefix = "/api"});
  ASSERT_EQ(recorder_.events.size(), 1u);
  EXPECT_EQ(recorder_.events[0].name, "client.init");
  EXPECT_EQ(recorder_.events[0].client, &built);
  EXPECT_EQ(recorder_.events[0].data.dump(),
            Json({{"sync_type", "async"}, {"base_url", server_.base_url() + "/api"}}).dump());
  EXPECT_TRUE(server_.requests().empty());
}

// ---- transport ----

TEST_F(RecordingServer, RedirectsAreNeverFollowedAndPlainHttpOnesRefused) {
  // One redirect answer per case, and the exception type expected for it.
  struct Case {
    int status;
    std::optional<std::string> location;
    bool refused;  // RuntimeError rather than the status error
  };
  auto built = client();
  for (const auto& c : std::vector<Case>{
           {308, "http://evil.example/x", true},
           {307, "http://", true},
           {307, "https://safe.example/x", false},
           {307, "HTTP://upper.example/x", false},
           {308, std::nullopt, false},
           {301, "http://evil.example/x", false},
           {302, "http://evil.example/x", false},
           {303, "http://evil.example/x", false},
           {404, std::nullopt, false},
       }) {
    // Cleared per case so the count at the end shows that exactly this case's request was made.
    server_.clear_requests();
    zelk::testing::HttpFault fault{.status = c.status};
    if (c.location) fault.headers.set("Location", *c.location);
    // Queues the fault, so the next request is answered with this status and headers.
    server_.inject(fault);
    try {
      run(built._send("GET", "memories"));
      ADD_FAILURE() << c.status << " accepted";
    } catch (const zelk::RuntimeError& error) {
      EXPECT_TRUE(c.refused) << c.status;
      EXPECT_EQ(error.what(), "Refusing to follow insecure redirect to " + c.location.value_or(""));
    } catch (const zelk::http::HTTPStatusError& error) {
      EXPECT_FALSE(c.refused) << c.status;
      EXPECT_EQ(error.response().status, c.status);
    }
    // Whichever error is thrown, only the original request reaches the server; the redirect target
    // is never fetched.
    EXPECT_EQ(server_.requests().size(), 1u) << c.status;
  }
}

TEST_F(RecordingServer, SendStripsLeadingSlashesAndDecodesNothing) {
  auto built = client();
  // "//memories" is reduced to "memories" before joining with the base URL, so the request path is
  // "/memories" rather than an empty host segment.
  auto response = run(built._send("GET", "//memories"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(only_request().path, "/memories");
}

TEST_F(RecordingServer, AnswerThatIsNotJsonFailsTheOperationAfterTheRequest) {
  auto built = client();
  // The body is not JSON, but the status is 200, so the request itself succeeds and decoding fails
  // afterwards.
  server_.inject({.status = 200, .body = "not json"});
  EXPECT_THROW(run(built.search({{"query", "q"}, {"user_id", "u"}})), zelk::JsonDecodeError);
  // The decode error comes after the request was sent, not before.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RecordingServer, OrganisationAndProjectGoFirstInEveryQuery) {
  auto paired = client({.org_id = "o", .project_id = "p"});
  run(paired.search({{"query", "q"}, {"user_id", "u"}}));
  run(paired.get_all({{"user_id", "u"}, {"page", 1}}));
  run(paired.get("m1"));
  // Each operation's query starts with the org_id and project_id pairs, ahead of its own
  // parameters.
  for (const auto& request : server_.requests()) {
    ASSERT_GE(request.query.size(), 2u) << request.target;
    EXPECT_EQ(request.query[0], (std::pair<std::string, std::string>{"org_id", "o"}));
    EXPECT_EQ(request.query[1], (std::pair<std::string, std::string>{"project_id", "p"}));
  }

  server_.clear_requests();
  // With org_id but no project_id, search, get_all and add throw ValueError before anything is
  // sent.
  auto half = client({.org_id = "o"});
  EXPECT_THROW(run(half.search({{"query", "q"}, {"user_id", "u"}})), zelk::ValueError);
  EXPECT_THROW(run(half.get_all({{"user_id", "u"}})), zelk::ValueError);
  EXPECT_THROW(run(half.add({{"messages", Json::array()}})), zelk::ValueError);
  EXPECT_TRUE(server_.requests().empty());
}

// ---- operations ----

TEST_F(RecordingServer, AddSettlesTheOutputFormat) {
  struct Case {
    // Absent and explicit null are separate cases, so both paths into the default are covered.
    std::optional<Json> given;  // none: argument absent
    std::string sent;
    bool warned;
  };
  auto built = client();
  // Absent, null and "v1.0" are all sent as "v1.1", and only "v1.0" warns. Any other value, such
  // as "v2", passes through unchanged.
  for (const auto& c : std::vector<Case>{{std::nullopt, "v1.1", false},
                                         {Json(nullptr), "v1.1", false},
                                         {Json("v1.0"), "v1.1", true},
                                         {Json("v1.1"), "v1.1", false},
                                         {Json("v2"), "v2", false}}) {
    // A new capture per case keeps one case's warning from being counted in the next.
    zelk::testing::WarningCapture warnings;
    server_.clear_requests();
    // user_id is given so that only output_format varies between cases.
    Json arguments = {{"messages", Json::array()}, {"user_id", "u"}};
    if (c.given) arguments["output_format"] = *c.given;
    run(built.add(arguments));
    EXPECT_EQ(body(only_request())["output_format"], c.sent);
    auto shown = warnings.warnings();
    ASSERT_EQ(shown.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(shown[0].category, "DeprecationWarning");
      EXPECT_EQ(shown[0].message, "output_format='v1.0' is deprecated, setting to 'v1.1' by default.");
    }
  }
}

TEST_F(RecordingServer, AddSendsEveryArgumentAndHoistsIdentifiersFromFilters) {
  auto built = client();
  Json messages = {{{"role", "user"}, {"content", "I like tea"}}};
  // Null metadata is dropped, and the other arguments keep their order. output_format is then
  // appended, followed by user_id, which is lifted from the first entry of the filters' AND list.
  run(built.add({{"messages", messages},
                 {"metadata", nullptr},
                 {"infer", true},
                 {"filters", {{"AND", {{{"user_id", "u1"}}}}}},
                 {"scopes", "USER"}}));
  auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/memories");
  EXPECT_EQ(request.body,
            R"({"messages":[{"role":"user","content":"I like tea"}],"infer":true,)"
            R"("filters":{"AND":[{"user_id":"u1"}]},"scopes":"USER","output_format":"v1.1","user_id":"u1"})");

  server_.clear_requests();
  // Without filters or identifiers, add sends no identifier at all and does not refuse the call.
  run(built.add({{"messages", messages}}));
  Json sent = body(only_request());
  for (const char* key : {"user_id", "uid", "agent_id", "run_id", "app_id"}) EXPECT_FALSE(sent.contains(key));
}

// The client's owner drops it with one request waiting on the server and one not yet started:
// both finish on the client they hold, which goes with the last of them.
TEST_F(RecordingServer, ADroppedClientFinishesItsPendingRequests) {
  // Held by shared_ptr so that, once the test lets go, the weak pointer shows when the client is
  // freed.
  auto shared = std::make_shared<mhttp::AsyncSelfHostedMemoryClient>(
      mhttp::SelfHostedClientOptions{.api_key = "key", .host = server_.base_url()});
  std::weak_ptr<mhttp::AsyncSelfHostedMemoryClient> weak = shared;
  const Json arguments = {{"query", "tea"}, {"filters", {{"user_id", "u1"}}}};
  aio::EventLoop loop;
  // The search task gets three zero sleeps of loop turns, so its request is already at the server
  // before the owner's reference is dropped.
  auto waiting = loop.create_task(shared->search(arguments));
  loop.run_until_complete([]() -> aio::Task<void> {
    for (int i = 0; i < 3; ++i) co_await aio::sleep(0);
  }());
  // Created but not yet run when the reference is dropped, so it must still find a live client.
  auto unstarted = loop.create_task(shared->get_all(arguments));
  // Drops the test's reference, leaving the pending tasks as the only holders.
  shared.reset();
  EXPECT_EQ(loop.run_until_complete(waiting.join()), answer_);
  EXPECT_EQ(loop.run_until_complete(unstarted.join()), answer_);
  EXPECT_EQ(server_.requests().size(), 2u);
  // Both requests were sent, and after both tasks finished nothing keeps the client alive.
  EXPECT_TRUE(weak.expired());
}

TEST_F(RecordingServer, SearchBody) {
  auto built = client();
  // user_id appears both at the top of the AND list and inside metadata. Only the top-level one is
  // lifted into the body.
  Json filters = {{"AND", {{{"user_id", "u1"}}, {{"metadata", {{"source", "u1"}}}}}}};
  run(built.search({{"query", "tea"},
                    {"version", "v2"},
                    {"top_k", nullptr},
                    {"threshold", 0.3},
                    {"filters", filters},
                    {"rerank", false}}));
  auto request = only_request();
  EXPECT_EQ(request.path, "/search");
  // top_k null is left out, and search writes its fields in its own order rather than argument
  // order: query, threshold, version, rerank, filters, then the lifted user_id.
  EXPECT_EQ(request.body, R"({"query":"tea","threshold":0.3,"version":"v2","rerank":false,)"
                          R"("filters":{"AND":[{"user_id":"u1"},{"metadata":{"source":"u1"}}]},"user_id":"u1"})");

  server_.clear_requests();
  // Empty filters give no identifier to lift, so search throws and sends nothing.
  expect_error<zelk::ValueError>([&] { run(built.search({{"query", "tea"}, {"filters", Json::object()}})); },
                                 "search requires one of user_id, uid, agent_id, run_id, or app_id");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RecordingServer, GetAllQuery) {
  auto built = client({.org_id = "o", .project_id = "p"});
  Json filters = {{"AND", {{{"user_id", "u1"}}}}};
  run(built.get_all({{"page", 0},
                     {"page_size", 100},
                     {"filters", filters},
                     {"version", "v2"},
                     {"scopes", {"USER", "ASSISTANT"}}}));
  // The query holds org/project, version, scopes as JSON text, page, page_size, filters as JSON
  // text, and the lifted user_id. Page 0 is kept, not dropped as empty.
  EXPECT_EQ(query(only_request()),
            zelk::http::encode_query({{"org_id", "o"},
                                      {"project_id", "p"},
                                      {"version", "v2"},
                                      {"scopes", R"(["USER","ASSISTANT"])"},
                                      {"page", "0"},
                                      {"page_size", "100"},
                                      {"filters", R"({"AND":[{"user_id":"u1"}]})"},
                                      {"user_id", "u1"}}));

  server_.clear_requests();
  run(built.get_all({{"user_id", "u1"}}));
  // With only user_id, just the pairing pair and user_id are sent.
  EXPECT_EQ(query(only_request()), "org_id=o&project_id=p&user_id=u1");

  server_.clear_requests();
  // Paging arguments alone do not satisfy the identifier check.
  expect_error<zelk::ValueError>([&] { run(built.get_all({{"page", 1}})); },
                                 "get_all requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  EXPECT_TRUE(server_.requests().empty());
}

// As the engine's road the client sends what its named-argument operations send for the same
// request: the same target, query and body bytes, nulls left out, identifiers hoisted from the
// filter tree.
TEST_F(RecordingServer, RoadRequestsAreTheOperationsRequests) {
  namespace mem0_port = zelk_memory::clients::mem0;
  // Each case pairs a road call with the named-argument call it should equal. For add, the
  // instruction appears as both prompt and custom_instructions, who.agent_id becomes agent_id, and
  // version v2, output_format v1.1, infer true and async_mode false are the road's defaults.
  auto built = client({.org_id = "o", .project_id = "p"});
  const Json tree = {{"AND", {{{"user_id", "u1"}}, {{"metadata", {{"source", "u1"}}}}}}};
  // Metadata with a false value and a null value checks that both paths keep these the same way.
  const Json metadata = {{"source", "a1"}, {"target", "u1"}, {"is_important", false}, {"mark_important_at", nullptr}};
  struct Case {
    std::string name;
    std::function<void()> road;
    std::function<void()> operation;
  };
  const std::vector<Case> cases{
      {"add",
       [&] {
         run(built.add_lane({.messages = {Json{{"role", "user"}, {"content", "hi"}}},
                             .instruction = "keep tea",
                             .metadata = metadata,
                             .who = {.agent_id = "a1"},
                             .app_id = "app"}));
       },
       [&] {
         run(built.add({{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                        {"version", "v2"},
                        {"output_format", "v1.1"},
                        {"infer", true},
                        {"prompt", "keep tea"},
                        {"async_mode", false},
                        {"custom_instructions", "keep tea"},
                        {"metadata", metadata},
                        {"agent_id", "a1"},
                        {"app_id", "app"}}));
       }},
      {"search",
       [&] { run(built.search_memories({.query = "tea", .threshold = 0.3, .filters = tree, .rerank = true})); },
       [&] {
         run(built.search({{"query", "tea"},
                           {"version", "v2"},
                           {"top_k", nullptr},
                           {"threshold", 0.3},
                           {"filters", tree},
                           {"rerank", true}}));
       }},
      {"list",
       [&] { run(built.list_page({.page = 2, .page_size = 100, .filters = tree})); },
       [&] { run(built.get_all({{"page", 2}, {"page_size", 100}, {"filters", tree}, {"version", "v2"}})); }},
      {"update",
       [&] { run(built.update_memory({.memory_id = "m/1", .text = Json("new"), .metadata = metadata})); },
       [&] { run(built.update({{"memory_id", "m/1"}, {"text", "new"}, {"metadata", metadata}})); }},
      {"update without text",
       [&] { run(built.update_memory({.memory_id = "m1", .text = Json(nullptr), .metadata = metadata})); },
       [&] { run(built.update({{"memory_id", "m1"}, {"text", nullptr}, {"metadata", metadata}})); }},
      {"delete",
       [&] { run(built.delete_memories({Json("m1"), Json(""), Json("m/2")})); },
       [&] {
         // The empty identifier in the middle is skipped in both paths, so the road delete of
         // "m1", "" and "m/2" matches this batch request by request.
         run(built.batch_delete(
             Json::array({Json{{"memory_id", "m1"}}, Json{{"memory_id", ""}}, Json{{"memory_id", "m/2"}}})));
       }},
      {"get", [&] { run(built.get_memory("m1")); }, [&] { run(built.get("m1")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    c.road();
    const auto by_road = server_.requests();
    server_.clear_requests();
    c.operation();
    const auto by_operation = server_.requests();
    // Both paths must make the same number of requests, and at least one. Otherwise an empty pair
    // of lists would pass without comparing anything.
    ASSERT_EQ(by_road.size(), by_operation.size());
    ASSERT_FALSE(by_road.empty());
    // Compared pairwise in order, using the full target so path encoding and query are both
    // checked.
    for (std::size_t i = 0; i < by_road.size(); ++i) {
      EXPECT_EQ(by_road[i].method, by_operation[i].method);
      EXPECT_EQ(by_road[i].target, by_operation[i].target);
      EXPECT_EQ(by_road[i].body, by_operation[i].body);
    }
  }
  const mem0_port::Caps caps = built.caps();
  // This client reports support for rerank, resending text on update, and get by id, but not
  // delete_all.
  EXPECT_TRUE(caps.rerank && caps.resend_text_on_update && caps.get);
  EXPECT_FALSE(caps.delete_all);
}

TEST_F(RecordingServer, DeleteByIdentifierOrInBulk) {
  auto built = client();
  // The identifier is percent-encoded as a single path segment: "/" as %2F, "?" as %3F and "#" as
  // %23. user_id does not appear in the target.
  run(built.delete_({{"memory_id", "a/b?c#d"}, {"user_id", "u1"}}));
  auto item = only_request();
  EXPECT_EQ(item.method, "DELETE");
  EXPECT_EQ(item.target, "/memories/a%2Fb%3Fc%23d");

  server_.clear_requests();
  // An empty memory_id switches to bulk delete on /memories, with the query carrying version and
  // then user_id.
  run(built.delete_({{"memory_id", ""}, {"user_id", "u1"}, {"version", "v2"}}));
  auto bulk = only_request();
  EXPECT_EQ(bulk.path, "/memories");
  EXPECT_EQ(query(bulk), "version=v2&user_id=u1");

  server_.clear_requests();
  // Bulk delete with no identifier throws before sending.
  expect_error<zelk::ValueError>([&] { run(built.delete_({{"version", "v2"}})); },
                                 "delete requires at least one identifier: user_id, uid, agent_id, run_id, or app_id");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RecordingServer, BatchDeleteSendsOneRequestPerAcceptedIdentifier) {
  auto built = client();
  // Only objects with a non-empty "memory_id" count. The plain string, the "id" key and the empty
  // id are skipped.
  Json entries = Json::array({{{"memory_id", "A"}}, "plain text", {{"id", "B"}}, {{"memory_id", ""}},
                              {{"memory_id", 7}}, {{"memory_id", "D/E"}}});
  Json result = run(built.batch_delete(entries));
  // The number 7 is accepted, sent as "7" in the path, and kept as a number in ids. Three are
  // deleted.
  EXPECT_EQ(result, Json({{"deleted", 3}, {"ids", {"A", 7, "D/E"}}}));
  std::vector<std::string> targets;
  for (const auto& request : server_.requests()) targets.push_back(request.method + " " + request.target);
  EXPECT_THAT(targets, ::testing::ElementsAre("DELETE /memories/A", "DELETE /memories/7", "DELETE /memories/D%2FE"));

  server_.clear_requests();
  // An empty array, entries that are all skipped, and a non-array string each give zero deletions
  // without any request.
  for (const Json& nothing : {Json::array(), Json::array({"x", {{"memory_id", nullptr}}}), Json("text")}) {
    EXPECT_EQ(run(built.batch_delete(nothing)), Json({{"deleted", 0}, {"ids", Json::array()}}));
  }
  EXPECT_TRUE(server_.requests().empty());
  // A number where the entries belong is a TypeError, unlike a string.
  EXPECT_THROW(run(built.batch_delete(Json(5))), zelk::TypeError);
}

TEST_F(RecordingServer, BatchDeleteCollectsFailuresAndGoesOn) {
  auto built = client();
  // The three injected answers are used in request order, one per identifier.
  server_.inject({});  // first: answered normally
  server_.inject({.status = 404, .body = R"({"detail": "Memory not found"})"});
  server_.inject({.status = 200, .body = ""});  // a success without a JSON answer still counts
  Json result = run(built.batch_delete(Json::array({{{"memory_id", "a"}}, {{"memory_id", "b"}}, {{"memory_id", "c"}}})));
  EXPECT_EQ(server_.requests().size(), 3u);
  // The 404 is recorded and the loop goes on. ids lists every identifier attempted, while deleted
  // counts only the two successes, including the empty 200 answer.
  EXPECT_EQ(result["deleted"], 2);
  EXPECT_EQ(result["ids"], Json({"a", "b", "c"}));
  ASSERT_EQ(result["errors"].size(), 1u);
  EXPECT_EQ(result["errors"][0]["id"], "b");
  EXPECT_THAT(result["errors"][0]["error"].get<std::string>(), ::testing::HasSubstr("404"));

  server_.clear_requests();
  auto half = client({.project_id = "p"});
  // With project_id but no org_id, each entry records the pairing error instead of the call
  // throwing, and nothing is sent.
  Json refused = run(half.batch_delete(Json::array({{{"memory_id", "a"}}, {{"memory_id", "b"}}})));
  EXPECT_EQ(refused["deleted"], 0);
  EXPECT_EQ(refused["errors"], Json({{{"id", "a"}, {"error", "Please provide both org_id and project_id"}},
                                     {{"id", "b"}, {"error", "Please provide both org_id and project_id"}}}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RecordingServer, UpdateBodyAndEvent) {
  struct Case {
    Json arguments;
    std::string body;
  };
  auto built = client();
  // Without text the body is "{}". Any text, even empty, is sent both as text and copied into
  // data, with metadata after them.
  for (const auto& c : std::vector<Case>{
           {{{"memory_id", "m1"}}, "{}"},
           {{{"memory_id", "m1"}, {"text", ""}}, R"({"text":"","data":""})"},
           {{{"memory_id", "m1"}, {"metadata", {{"k", 1}}}, {"text", "new"}},
            R"({"text":"new","data":"new","metadata":{"k":1}})"},
       }) {
    server_.clear_requests();
    recorder_.events.clear();
    run(built.update(c.arguments));
    auto request = only_request();
    EXPECT_EQ(request.method + " " + request.path, "PUT /memories/m1");
    EXPECT_EQ(request.body, c.body);
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_EQ(recorder_.events[0].name, "client.update");
    // Each update reports one client.update event with the memory id and sync_type.
    EXPECT_EQ(recorder_.events[0].data.dump(), R"({"memory_id":"m1","sync_type":"async"})");
  }

  server_.clear_requests();
  // When the event fails, the update throws before sending. A caller-supplied "data" argument is
  // refused with TypeError, also before sending.
  recorder_.fail_on = "client.update";
  EXPECT_THROW(run(built.update({{"memory_id", "m1"}, {"text", "x"}})), zelk::RuntimeError);
  EXPECT_THROW(run(built.update({{"memory_id", "m1"}, {"data", "x"}})), zelk::TypeError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RecordingServer, GetEncodesTheIdentifierAsOneSegment) {
  auto built = client();
  answer_ = {{"id", "a/b"}, {"memory", "x"}};
  // "../a/b?x#y" is encoded into one segment, so its dots and slashes cannot reach another path.
  // The answer is returned unchanged.
  EXPECT_EQ(run(built.get("../a/b?x#y")), answer_);
  EXPECT_EQ(only_request().target, "/memories/..%2Fa%2Fb%3Fx%23y");
}

TEST_F(RecordingServer, TransportFailuresReachTheCaller) {
  // A host the client cannot connect to raises ConnectError, not a status error.
  auto built = client({.host = "http://127.0.0.1:1"});
  EXPECT_THROW(run(built.get("m1")), zelk::http::ConnectError);
}

// ---- careless callers ----

TEST_F(RecordingServer, CallerTreesAreRefusedBeforeAnythingIsCopiedOrSent) {
  auto built = client();
  // Arguments holding `tree` under `key`, built without copying the tree.
  auto with = [](Json arguments, const char* key, Json tree) {
    arguments[key] = std::move(tree);
    return arguments;
  };
  // 100000 levels, far beyond the 256-level limit in the messages below.
  auto deep = [] { return zelk::testing::deep_json(100000); };
  // NaN has no JSON form, so metadata holding it must be refused.
  const Json not_a_number = {{"score", std::nan("")}};
  struct Case {
    std::string name;
    std::function<aio::Task<Json>()> call;
    std::string message;
  };
  const std::string too_deep_filters = "filters nest deeper than 256 levels";
  const std::string too_deep_metadata = "metadata nest deeper than 256 levels";
  const std::string nan_metadata = "metadata hold nan, which JSON cannot carry";
  const Json search = {{"query", "q"}, {"user_id", "u"}};
  const Json add = {{"messages", "m"}, {"user_id", "u"}};
  const Json update = {{"memory_id", "m1"}};
  const Json user = {{"user_id", "u"}};
  const Case cases[] = {
      {"SearchFilters", [&] { return built.search(with(search, "filters", deep())); }, too_deep_filters},
      {"GetAllFilters", [&] { return built.get_all(with(user, "filters", deep())); }, too_deep_filters},
      {"DeleteFilters", [&] { return built.delete_(with(user, "filters", deep())); }, too_deep_filters},
      {"AddMetadata", [&] { return built.add(with(add, "metadata", deep())); }, too_deep_metadata},
      {"UpdateMetadata", [&] { return built.update(with(update, "metadata", deep())); }, too_deep_metadata},
      {"AddNaN", [&] { return built.add(with(add, "metadata", not_a_number)); }, nan_metadata},
      {"UpdateNaN", [&] { return built.update(with(update, "metadata", not_a_number)); }, nan_metadata},
  };
  // Each case must throw ValueError with its exact message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error<zelk::ValueError>([&] { run(c.call()); }, c.message);
  }
  // None of the refused calls sent a request.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RecordingServer, IdentifiersThatWouldNameAnotherResourceAreNeverSent) {
  auto built = client();
  // ".", ".." and "" are refused for update and get, since each would name a different resource
  // than one memory.
  for (const std::string id : {".", "..", ""}) {
    SCOPED_TRACE(id);
    EXPECT_THROW(run(built.update({{"memory_id", id}, {"text", "x"}})), zelk::ValueError);
    EXPECT_THROW(run(built.get(id)), zelk::ValueError);
  }
  // For delete, an empty id means bulk delete, so only the dot forms are refused here.
  for (const std::string id : {".", ".."}) {
    EXPECT_THROW(run(built.delete_({{"memory_id", id}, {"user_id", "u1"}})), zelk::ValueError);
  }
  // In batch delete the refused ".." is recorded as an error and the loop continues. Only "ok" is
  // sent.
  Json result = run(built.batch_delete(Json::array({{{"memory_id", ".."}}, {{"memory_id", "ok"}}})));
  EXPECT_EQ(result["deleted"], 1);
  EXPECT_EQ(result["errors"][0]["id"], "..");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/memories/ok");
}

}  // namespace
}  // namespace mem0_http_test
