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
#include <optional>
#include <string>

#include <zelk_testing/mem0_stand_in.hpp>

namespace zelk::testing {

struct Mem0SelfHostedServerOptions {
  // The token the server accepts; empty: any token.
  std::string api_key = "test-key";
  // Path prefix of the API ("/api/v1"); empty: none.
  std::string api_prefix;
  std::optional<std::string> org_id;
  std::optional<std::string> project_id;
  // 0: a free port.
  std::uint16_t port = 0;
};

// Serving, request log, stored rows, seeding and extraction: see Mem0StandIn. base_url() is
// without the API prefix.
class Mem0SelfHostedServer : public Mem0StandIn {
 public:
  explicit Mem0SelfHostedServer(Mem0SelfHostedServerOptions options = {});

 private:
  struct State;
};

}  // namespace zelk::testing
