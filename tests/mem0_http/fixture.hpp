#pragma once
// Shared pieces of the Mem0 HTTP tests: running coroutines, a clean Mem0 environment, the
// client-event recorder and the self-hosted client with its request building opened up.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/mem0/memory/telemetry.hpp>
#include <zelk/json.hpp>
#include "clients/mem0/http/mem0_self_hosted_client.hpp"
#include <zelk_testing/env_guard.hpp>

namespace mem0_http_test {

using zelk::Json;
namespace aio = zelk::aio;
namespace mhttp = zelk_memory::clients::mem0::http;

template <class T>
T run(aio::Task<T> task) {
  aio::EventLoop loop;
  return loop.run_until_complete(std::move(task));
}

// Checks that `call` throws E whose message is exactly `message`.
template <class E, class F>
void expect_error(F&& call, std::string_view message) {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const E& error) {
    EXPECT_EQ(std::string_view(error.what()), message);
  }
}

// No Mem0 variables and an empty Mem0 configuration directory, for one test.
class Mem0Env {
 public:
  Mem0Env() {
    dir_ = std::filesystem::temp_directory_path() / ("mem0-http-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    for (const char* name : {"MEM0_API_KEY", "MEM0_DEFAULT_USER_ID", "MEM0_USER_EMAIL", "MEM0_API_HOST"}) {
      env.unset(name);
    }
    env.set("MEM0_DIR", dir_.string());
  }
  ~Mem0Env() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Writes the stored user identifier that zelk::mem0::get_user_id reads.
  void store_user_id(const std::string& user_id) const;

  zelk::testing::EnvGuard env;

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path dir_;
};

// Collects the client events while alive; `fail` makes the sink throw for one event name.
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  std::vector<zelk::mem0::ClientEvent> events;
  std::string fail_on;

 private:
  zelk::mem0::EventSink previous_;
};

// The self-hosted client with its request building and transport opened up.
class OpenSelfHostedClient : public mhttp::AsyncSelfHostedMemoryClient {
 public:
  using AsyncSelfHostedMemoryClient::AsyncSelfHostedMemoryClient;
  using AsyncSelfHostedMemoryClient::base_url_;
  using AsyncSelfHostedMemoryClient::_ensure_identifiers;
  using AsyncSelfHostedMemoryClient::_extract_common_params;
  using AsyncSelfHostedMemoryClient::_extract_identifier_from_filters;
  using AsyncSelfHostedMemoryClient::_make_api_request;
  using AsyncSelfHostedMemoryClient::_prepare_params;
  using AsyncSelfHostedMemoryClient::_prepare_payload;
  using AsyncSelfHostedMemoryClient::_process_scopes;
  using AsyncSelfHostedMemoryClient::_send;
  using AsyncSelfHostedMemoryClient::_validate_identifiers_present;
};

// `depth` nested maps: {"AND": {"AND": … {"user_id": "deep"}}}.
Json nested(int depth);

}  // namespace mem0_http_test
