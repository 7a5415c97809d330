#pragma once
// Errors of the HTTP client. Every one derives from HTTPError, the common base a caller catches
// for "the HTTP request failed in any way":
//
//   zelk::Error
//   └─ HTTPError                 common base; carries the request (method, URL)
//      ├─ HTTPStatusError        an answer outside 200..299 (raise_for_status); carries it
//      ├─ TooManyRedirects       only when following redirects
//      └─ TransportError         no usable answer was received
//         ├─ TimeoutException    one wait of the request ran out of time
//         │  ├─ ConnectTimeout   resolving, connecting or the TLS handshake
//         │  ├─ WriteTimeout     sending the request
//         │  └─ ReadTimeout      waiting for (part of) the answer
//         ├─ NetworkError
//         │  ├─ ConnectError     refused, unreachable, unresolvable, TLS failure
//         │  ├─ WriteError
//         │  └─ ReadError        reset while reading, or an answer over the size limit
//         ├─ RemoteProtocolError the server broke HTTP/1.1 (closed early, malformed answer)
//         ├─ LocalProtocolError  the request cannot be sent as given (illegal method/header)
//         └─ UnsupportedProtocol the URL is not http:// or https://
//   zelk::ValueError
//   └─ InvalidURL                a URL that cannot be parsed
//
// The timeouts are deliberately not zelk::TimeoutError and the network errors not
// zelk::ConnectionError (both OSError): callers tell "HTTP client failure" apart from OS-level
// failures and from the runtime's own time limit (aio::wait_for). Cancellation is never one of
// these: aio::CancelledError passes through unchanged.
#include <string>

#include <zelk/http/response.hpp>
#include <zelk/errors.hpp>

namespace zelk::http {

class HTTPError : public zelk::Error {
 public:
  explicit HTTPError(std::string message, RequestInfo request = {})
      : zelk::Error(std::move(message)), request_(std::move(request)) {}
  std::string_view kind() const noexcept override { return "HTTPError"; }
  const RequestInfo& request() const noexcept { return request_; }

 private:
  RequestInfo request_;
};

class HTTPStatusError : public HTTPError {
 public:
  HTTPStatusError(std::string message, Response response)
      : HTTPError(std::move(message), response.request), response_(std::move(response)) {}
  std::string_view kind() const noexcept override { return "HTTPStatusError"; }
  const Response& response() const noexcept { return response_; }

 private:
  Response response_;
};

ZELK_DECLARE_ERROR(TooManyRedirects, HTTPError);
ZELK_DECLARE_ERROR(TransportError, HTTPError);
ZELK_DECLARE_ERROR(TimeoutException, TransportError);
ZELK_DECLARE_ERROR(ConnectTimeout, TimeoutException);
ZELK_DECLARE_ERROR(WriteTimeout, TimeoutException);
ZELK_DECLARE_ERROR(ReadTimeout, TimeoutException);
ZELK_DECLARE_ERROR(NetworkError, TransportError);
ZELK_DECLARE_ERROR(ConnectError, NetworkError);
ZELK_DECLARE_ERROR(WriteError, NetworkError);
ZELK_DECLARE_ERROR(ReadError, NetworkError);
ZELK_DECLARE_ERROR(RemoteProtocolError, TransportError);
ZELK_DECLARE_ERROR(LocalProtocolError, TransportError);
ZELK_DECLARE_ERROR(UnsupportedProtocol, TransportError);
ZELK_DECLARE_ERROR(InvalidURL, ValueError);  // zelk::ValueError

}  // namespace zelk::http

