#pragma once
// Loopback stand-in of a self-hosted Mem0 REST server, for tests and the quickstart.
//
//   zelk::testing::Mem0SelfHostedServer server({.api_key = "key"});
//   Mem0Client client({.api_key = "key", .host = server.base_url()});
//   ... server.memories(), server.requests(), server.http().fail_next(503) ...
//
// Endpoints (under the API prefix): "POST memories" (add), "GET memories" (list: identifiers,
// "filters" as JSON text, "page", "page_size"), "DELETE memories" (delete what the identifiers
// and filters select), "POST search", "GET|PUT|DELETE memories/{id}". Requests must carry
// "Authorization: Token <api_key>" (else 401), and org_id and project_id matching the
// server's when it has them (else 403). Answers are {"results": [rows]} for lists and
// searches, the row for a get or an update, {"message": …} for deletes; a malformed request
// gets 400 {"detail": …}, an unknown memory 404.
//
// Which memories a list, search or bulk delete sees: the filter tree when one is sent,
// otherwise the identifiers sent at the top level. Search scores are lexical: the share of
// the query's words found in the memory. The HttpServer underneath keeps the request log and
// injects faults.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/json.hpp"
#include "zelk_testing/http_server.hpp"

namespace zelk::testing {

struct Mem0SelfHostedServerOptions {
  // The token the server accepts; empty: any token.
  std::string api_key = "test-key";
  // Path prefix of the API ("/api/v1"); empty: none.
  std::string api_prefix;
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
};

class Mem0SelfHostedServer {
 public:
  // Which texts of an add body become memories. The default keeps the "user" messages, or
  // every non-system message when "infer" is false.
  using Extractor = std::function<std::vector<std::string>(const zelk::Json& add_body)>;

  explicit Mem0SelfHostedServer(Mem0SelfHostedServerOptions options = {});
  ~Mem0SelfHostedServer();
  Mem0SelfHostedServer(const Mem0SelfHostedServer&) = delete;
  Mem0SelfHostedServer& operator=(const Mem0SelfHostedServer&) = delete;

  // "http://127.0.0.1:<port>", without the API prefix.
  std::string base_url() const;
  HttpServer& http();
  std::vector<HttpRequest> requests() const;

  // The stored rows, in storage order.
  std::vector<zelk::Json> memories() const;
  // Stores a row as given ("memory", identifiers, "metadata", …), filling "id", "hash",
  // "metadata" and the times when absent; answers the stored row.
  zelk::Json seed(zelk::Json row);
  void clear();
  void set_extractor(Extractor extractor);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;  // last: stops before the state goes
};

}  // namespace zelk::testing
