#pragma once
// Raw HTTP calls to a stand-in server: status, headers and the decoded body, whatever the status.
#include <optional>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/http/client.hpp>
#include <zelk/json.hpp>

namespace standins_test {

struct Answer {
  int status = 0;
  zelk::http::Headers headers;
  std::string text;
  zelk::Json body;  // null when the text is not JSON
};

class RawClient {
 public:
  explicit RawClient(std::string base_url, zelk::http::Headers headers = {})
      : client_({.base_url = std::move(base_url), .headers = std::move(headers)}) {}

  // `target` may carry a query; a body goes out as `content_type`.
  Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
              std::string content_type = "application/json") {
    zelk::http::Request request{.method = std::move(method)};
    std::size_t q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.params = zelk::http::decode_query(std::string_view(target).substr(q + 1));
    if (body) {
      request.headers.set("Content-Type", content_type);
      request.body = std::move(body);
    }
    zelk::http::Response response = loop_.run_until_complete(client_.request(std::move(request)));
    Answer answer{response.status, response.headers, response.body, nullptr};
    try {
      answer.body = zelk::parse_json(answer.text);
    } catch (const zelk::JsonDecodeError&) {
    }
    return answer;
  }
  Answer json(std::string method, std::string target, const zelk::Json& body) {
    return call(std::move(method), std::move(target), body.dump());
  }

 private:
  zelk::aio::EventLoop loop_;
  zelk::http::Client client_;
};

}  // namespace standins_test
