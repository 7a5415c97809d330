#pragma once
// What the engine's "openai" providers share: one HTTP client per provider, made on the first
// call (a malformed base URL fails that call and every later one, as each request to it would),
// awaited on the caller's event loop (the client keeps its connections alive per loop).
#include <memory>
#include <mutex>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/http/client.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {

class OpenAIConnection {
 public:
  OpenAIConnection(std::string base_url, std::string api_key, double timeout_seconds);

  // POSTs `body` to `path` and answers the decoded JSON of a successful answer; HTTPStatusError
  // for another status, JsonDecodeError for a body that is not JSON.
  static aio::Task<Json> post_json(std::shared_ptr<const OpenAIConnection> self, std::string path, Json body);

 private:
  const http::Client& client() const;

  std::string base_url_;
  std::string api_key_;
  double timeout_seconds_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<http::Client> client_;
};

}  // namespace zelk::mem0
