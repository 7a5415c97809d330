#pragma once
// The work of Mem0Client (the public class forwards every operation here).
//
// Every memory operation is Mem0BaseClient's; this class builds the engine client on first
// use, looks up the application identifier from the platform project (within timeout_sec
// seconds; a failed lookup only logs a warning), and completes the text of an update that
// brings no new content when the engine needs it (a self-hosted server).
#include <memory>
#include <optional>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_memory/memory_client.hpp>
#include "clients/mem0/core/engine_client.hpp"
#include "clients/mem0/core/mem0_base_client.hpp"

namespace zelk::mem0 {
class AsyncMemoryClient;
}

namespace zelk_memory::clients::mem0::http {

namespace aio = zelk::aio;

namespace detail {

// The hosted platform's client behind the engine-client interface.
class PlatformEngineClient : public core::EngineClient {
 public:
  explicit PlatformEngineClient(std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform);

  aio::Task<zelk::Json> add(zelk::Json arguments) override;
  aio::Task<zelk::Json> search(zelk::Json arguments) override;
  aio::Task<zelk::Json> get_all(zelk::Json arguments) override;
  aio::Task<zelk::JsonAnswer> add_rows(zelk::Json arguments) override;
  aio::Task<zelk::JsonAnswer> search_rows(zelk::Json arguments) override;
  aio::Task<zelk::JsonAnswer> get_all_rows(zelk::Json arguments) override;
  aio::Task<zelk::Json> update(zelk::Json arguments) override;
  aio::Task<zelk::Json> batch_delete(zelk::Json memories) override;
  bool has_delete_all() const override { return true; }
  aio::Task<zelk::Json> delete_all(zelk::Json arguments) override;
  std::optional<core::PageRefusal> read_page_error(const std::exception& error, std::int64_t page) const override;

  zelk::mem0::AsyncMemoryClient& platform() const noexcept { return *platform_; }

 private:
  std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform_;
};

// How an HTTP engine's listing refuses a page: a status error of the listing's request; a 404
// after the first page is the end of the pages.
std::optional<core::PageRefusal> read_http_page_error(const std::exception& error, std::int64_t page);

}  // namespace detail

class Mem0HttpClient : public core::Mem0BaseClient {
 public:
  // Builds nothing and contacts nothing.
  explicit Mem0HttpClient(Mem0ClientOptions options);

  const std::string api_key;
  const std::optional<std::string> host;

 protected:
  // The self-hosted client when a host is given, else the platform's; then the lookup.
  aio::Task<void> _init_client() override;
  // app_id from the platform project's "name"; a failure is logged at warning level by
  // class (time limit, HTTP error, network error, anything else) and leaves app_id none.
  aio::Task<void> _retrieve_app_id();
  // On a self-hosted server an update without new content sends the stored text again.
  aio::Task<zelk::Json> _handle_update(std::string memory_id, zelk::Json update_payload,
                                       std::optional<std::string> new_content) override;

 private:
  // The platform's client when _init_client built one (the project lookup needs it).
  std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform_;
};

namespace detail {

struct Mem0ClientAccess {
  // The client that does a Mem0Client's work.
  static const std::shared_ptr<BaseMemoryClient>& impl(const Mem0Client& client) { return client.impl_; }
};

}  // namespace detail

}  // namespace zelk_memory::clients::mem0::http
