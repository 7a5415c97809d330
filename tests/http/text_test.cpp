// Header lists, percent-encoding and status errors: the parts of the HTTP layer without I/O.
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include <zelk/http/client.hpp>
#include <zelk/json.hpp>

namespace {

using zelk::http::Headers;
using zelk::http::Response;

TEST(HttpHeaders, NamesMatchInAnyCaseAndSetReplacesInPlace) {
  Headers headers{{"Accept", "a"}, {"X-Token", "1"}, {"x-token", "2"}, {"Last", "z"}};
  EXPECT_EQ(headers.get("X-TOKEN"), "1, 2");
  EXPECT_EQ(headers.get("missing"), std::nullopt);

  headers.set("x-TOKEN", "3");
  EXPECT_EQ(headers, (Headers{{"Accept", "a"}, {"x-TOKEN", "3"}, {"Last", "z"}}));

  headers.update(Headers{{"accept", "b"}, {"New", "n"}});
  EXPECT_EQ(headers, (Headers{{"accept", "b"}, {"x-TOKEN", "3"}, {"Last", "z"}, {"New", "n"}}));

  headers.remove("LAST");
  EXPECT_FALSE(headers.contains("last"));
  EXPECT_EQ(headers.size(), 3u);
}

TEST(HttpUrl, PathSegmentEncodingKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"abc-XYZ_0.9~", "abc-XYZ_0.9~"},
      {"a/b", "a%2Fb"},
      {"../x", "..%2Fx"},
      {"q?x=1#frag", "q%3Fx%3D1%23frag"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zelk::http::percent_encode_path_segment(c.text), c.encoded) << c.text;
  // A dot segment would be normalised away ("memories/.." names the collection).
  EXPECT_THROW(zelk::http::percent_encode_path_segment("."), zelk::ValueError);
  EXPECT_THROW(zelk::http::percent_encode_path_segment(".."), zelk::ValueError);
  EXPECT_EQ(zelk::http::percent_encode_path_segment("..."), "...");
}

TEST(HttpUrl, QueryEncodingRoundTripsInOrder) {
  zelk::http::QueryParams params{{"z", "1"}, {"a b", "x y&z=/é"}, {"empty", ""}, {"z", "2"}};
  std::string encoded = zelk::http::encode_query(params);
  EXPECT_EQ(encoded, "z=1&a+b=x+y%26z%3D%2F%C3%A9&empty=&z=2");
  EXPECT_EQ(zelk::http::decode_query(encoded), params);
  // Malformed escapes survive decoding as written; a bare key has an empty value.
  EXPECT_EQ(zelk::http::decode_query("k=%zz%4&flag"), (zelk::http::QueryParams{{"k", "%zz%4"}, {"flag", ""}}));
}

TEST(HttpResponse, RaiseForStatusNamesTheClassOfStatus) {
  struct Case {
    int status;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {404, "Not Found", "Client error '404 Not Found' for url 'http://h/x?a=1'"},
      {503, "Service Unavailable", "Server error '503 Service Unavailable' for url 'http://h/x?a=1'"},
      {308, "Permanent Redirect",
       "Redirect response '308 Permanent Redirect' for url 'http://h/x?a=1'\nRedirect location: 'https://o/'"},
      {302, "", "Redirect response '302' for url 'http://h/x?a=1'"},  // no Location: not a redirect
  };
  for (const auto& c : cases) {
    Response response{.status = c.status, .reason = c.reason, .body = "oops", .request = {"GET", "http://h/x?a=1"}};
    if (c.status == 308) response.headers.add("LOCATION", "https://o/");
    try {
      response.raise_for_status();
      ADD_FAILURE() << c.status << " did not raise";
    } catch (const zelk::http::HTTPStatusError& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_EQ(error.kind(), "HTTPStatusError");
      EXPECT_EQ(error.response().status, c.status);
      EXPECT_EQ(error.response().body, "oops");
      EXPECT_EQ(error.request().method, "GET");
    }
  }
  Response ok{.status = 204};
  EXPECT_EQ(&ok.raise_for_status(), &ok);
}

TEST(HttpResponse, JsonDecodesTheBodyOrRaisesJsonDecodeError) {
  Response response{.status = 200, .body = R"({"b": 1, "a": [true, null]})"};
  EXPECT_EQ(response.json().dump(), R"({"b":1,"a":[true,null]})");
  for (std::string body : {"", "not json", "{\"a\":"}) {
    response.body = body;
    EXPECT_THROW(response.json(), zelk::JsonDecodeError) << body;
  }
}

TEST(HttpRequest, JsonBodySetsContentTypeUnlessGiven) {
  zelk::http::Request request;
  request.json(zelk::Json{{"k", "v"}});
  EXPECT_EQ(request.body, R"({"k":"v"})");
  EXPECT_EQ(request.headers.get("content-type"), "application/json");

  zelk::http::Request custom{.headers = {{"Content-Type", "application/x-ndjson"}}};
  custom.json(zelk::Json::array());
  EXPECT_EQ(custom.headers.get("Content-Type"), "application/x-ndjson");

  EXPECT_THROW(request.json(zelk::Json("\xff")), zelk::UnicodeError);
}

TEST(HttpClient, RejectsUnusableSettings) {
  EXPECT_THROW(zelk::http::Client({.base_url = "http://exa mple.com"}), zelk::http::InvalidURL);
  EXPECT_THROW(zelk::http::Client({.base_url = "http://h/api?x=1"}), zelk::ValueError);
  EXPECT_THROW(zelk::http::Client({.base_url = "http://h:99999"}), zelk::http::InvalidURL);
  EXPECT_THROW(zelk::http::Client({.timeout_seconds = -1.0}), zelk::ValueError);
  zelk::http::Client client({.base_url = "http://h/api"});
  EXPECT_THROW(client.set_base_url("::"), zelk::http::InvalidURL);
  EXPECT_EQ(client.base_url(), "http://h/api");
}

}  // namespace
