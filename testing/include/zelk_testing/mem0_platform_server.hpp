#pragma once
// Loopback stand-in of the hosted Mem0 platform's REST API, for tests and the quickstart.
//
//   zelk::testing::Mem0PlatformServer platform({.api_key = "m0-key"});
//   zelk::testing::EnvGuard env;
//   env.set("MEM0_API_HOST", platform.base_url());   // where mem0::AsyncMemoryClient goes
//
// Endpoints: "POST /v1/memories/" (add; {"results": [...]}, or a PENDING acknowledgement with
// "async_mode" true), "POST /v2/memories/" (list by the body's "filters"; "page" and
// "page_size" in the query; a page past the last answers 404 "Invalid page."),
// "POST /v2/memories/search/" (a list of scored rows), "PUT /v1/memories/{id}/" (the updated
// row), "DELETE /v1/batch/" ({"memories": [{"memory_id"}]}), "DELETE /v1/memories/" (the
// identifiers in the query; a delete acknowledgement with "event_id"), "GET /v1/ping/" and
// "GET /api/v1/orgs/organizations/{org_id}/projects/{project_id}/". Every request must carry
// "Authorization: Token <api_key>" (else 401). Malformed requests get 400 {"detail": …}.
#include <string>

#include <zelk/json.hpp>
#include <zelk_testing/mem0_stand_in.hpp>

namespace zelk::testing {

struct Mem0PlatformServerOptions {
  std::string api_key = "test-key";
  std::string org_id = "org-1";
  std::string project_id = "project-1";
  // The project lookup's answer.
  zelk::Json project = {{"id", "project-1"}, {"name", "zelk-app"}};
  // 0: a free port.
  std::uint16_t port = 0;
};

// Serving, request log, stored rows, seeding and extraction: see Mem0StandIn.
class Mem0PlatformServer : public Mem0StandIn {
 public:
  explicit Mem0PlatformServer(Mem0PlatformServerOptions options = {});

  // Replaces the project lookup's answer.
  void set_project(zelk::Json project);

 private:
  struct State;
};

}  // namespace zelk::testing
