#pragma once
#include <string>

#include <zelk/http/headers.hpp>
#include <zelk/json_fwd.hpp>

namespace zelk::http {

// What an error or a response tells about the request it belongs to.
struct RequestInfo {
  std::string method;
  std::string url;  // the full URL that was sent, query included

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase of the status line, or the standard one when absent
  Headers headers;
  std::string body;
  RequestInfo request;

  // The body decoded as JSON; zelk::JsonDecodeError when it is not JSON (an empty body too).
  zelk::Json json() const;

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
  bool is_redirect() const noexcept;  // 301, 302, 303, 307 or 308 with a Location header

  // HTTPStatusError for any status outside 200..299 (redirects included); *this otherwise.
  const Response& raise_for_status() const;
};

}  // namespace zelk::http
