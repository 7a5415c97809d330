#pragma once
// What the two Mem0 stand-in servers (Mem0SelfHostedServer, Mem0PlatformServer) share: the
// loopback server underneath and the memory rows they serve.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_testing/http_server.hpp>

namespace zelk::testing {

namespace detail {
struct Mem0StandInState;
}

class Mem0StandIn {
 public:
  // Which texts of an add body become memories. The default keeps the "user" messages, or
  // every non-system message when "infer" is false.
  using Extractor = std::function<std::vector<std::string>(const zelk::Json& add_body)>;

  ~Mem0StandIn();  // stops the server
  Mem0StandIn(const Mem0StandIn&) = delete;
  Mem0StandIn& operator=(const Mem0StandIn&) = delete;

  // "http://127.0.0.1:<port>", without any API prefix.
  std::string base_url() const;
  // The server underneath: request log and fault injection.
  HttpServer& http();
  std::vector<HttpRequest> requests() const;

  // The stored rows, in storage order.
  std::vector<zelk::Json> memories() const;
  // Stores a row as given ("memory", identifiers, "metadata", …), filling "id", "hash",
  // "metadata" and the times when absent; answers the stored row.
  zelk::Json seed(zelk::Json row);
  void clear();
  // An empty extractor restores the default.
  void set_extractor(Extractor extractor);

 protected:
  // Starts serving requests through `state`'s handler, on `port` (0: a free port).
  Mem0StandIn(std::shared_ptr<detail::Mem0StandInState> state, std::uint16_t port);

  std::shared_ptr<detail::Mem0StandInState> state_;

 private:
  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes
};

}  // namespace zelk::testing
