#pragma once
// The work of Mem0Client (the public class forwards every operation here).
//
// Every memory operation is Mem0BaseClient's; this class builds the engine's road on first
// use, looks up the application identifier from the platform project (within timeout_sec
// seconds; a failed lookup only logs a warning), and completes the text of an update that
// brings no new content when the engine needs it (a self-hosted server).
#include <memory>
#include <optional>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>
#include <zelk_memory/memory_client.hpp>
#include "clients/mem0/core/mem0_base_client.hpp"
#include "clients/mem0/port.hpp"

namespace zelk::mem0 {
class AsyncMemoryClient;
}

namespace zelk_memory::clients::mem0::http {

namespace aio = zelk::aio;

namespace detail {

// The hosted platform's client as the engine's road: each request becomes the platform
// client's named arguments.
class PlatformRoad final : public mem0::Road {
 public:
  explicit PlatformRoad(std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform);

  mem0::Caps caps() const override;
  aio::Task<zelk::JsonAnswer> add_lane(mem0::AddLane lane) override;
  aio::Task<zelk::JsonAnswer> search_memories(mem0::Search search) override;
  aio::Task<zelk::JsonAnswer> list_page(mem0::ListPage page) override;
  aio::Task<zelk::Json> update_memory(mem0::Update update) override;
  aio::Task<zelk::Json> delete_memories(std::vector<zelk::Json> memory_ids) override;
  aio::Task<zelk::Json> delete_all_memories(mem0::Identity who) override;

  zelk::mem0::AsyncMemoryClient& platform() const noexcept { return *platform_; }

 private:
  std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform_;
};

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
