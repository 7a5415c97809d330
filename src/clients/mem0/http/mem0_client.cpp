#include "clients/mem0/http/mem0_client.hpp"

#include <cstdlib>
#include <typeinfo>

#include <zelk/error_kind.hpp>
#include <zelk/py/errors.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/aio/sleep.hpp>
#include <zelk/http/errors.hpp>
#include <zelk/mem0/client/main.hpp>
#include <zelk/py/str.hpp>
#include <zelk/errors.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/mem0/http/mem0_self_hosted_client.hpp"

namespace zelk_memory::clients::mem0::http {

using zelk::Json;

namespace {

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// ---- the platform's client as engine client ----

namespace detail {

PlatformEngineClient::PlatformEngineClient(std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform)
    : platform_(std::move(platform)) {}

aio::Task<Json> PlatformEngineClient::add(Json arguments) { return platform_->add(std::move(arguments)); }
aio::Task<Json> PlatformEngineClient::search(Json arguments) { return platform_->search(std::move(arguments)); }
aio::Task<Json> PlatformEngineClient::get_all(Json arguments) { return platform_->get_all(std::move(arguments)); }
aio::Task<zelk::JsonAnswer> PlatformEngineClient::add_rows(Json arguments) {
  return platform_->add_rows(std::move(arguments));
}
aio::Task<zelk::JsonAnswer> PlatformEngineClient::search_rows(Json arguments) {
  return platform_->search_rows(std::move(arguments));
}
aio::Task<zelk::JsonAnswer> PlatformEngineClient::get_all_rows(Json arguments) {
  return platform_->get_all_rows(std::move(arguments));
}
aio::Task<Json> PlatformEngineClient::update(Json arguments) { return platform_->update(std::move(arguments)); }
aio::Task<Json> PlatformEngineClient::batch_delete(Json memories) {
  return platform_->batch_delete(std::move(memories));
}
aio::Task<Json> PlatformEngineClient::delete_all(Json arguments) {
  return platform_->delete_all(std::move(arguments));
}

std::optional<core::PageRefusal> PlatformEngineClient::read_page_error(const std::exception& error,
                                                                      std::int64_t page) const {
  return read_http_page_error(error, page);
}

std::optional<core::PageRefusal> read_http_page_error(const std::exception& error, std::int64_t page) {
  const auto* status_error = dynamic_cast<const zelk::http::HTTPStatusError*>(&error);
  if (status_error == nullptr) return std::nullopt;
  const int status = status_error->response().status;
  if (status == 404 && page > 1) {
    return core::PageRefusal{.end_of_pages = true,
                             .message = "get_all returned HTTP " + std::to_string(status) + " on page " +
                                        std::to_string(page) + "; end of paginated results."};
  }
  return core::PageRefusal{.end_of_pages = false,
                           .message = "HTTP error " + std::to_string(status) + " at page " +
                                      std::to_string(page) + ": " + status_error->response().body};
}

}  // namespace detail

// ---- Mem0HttpClient ----

Mem0HttpClient::Mem0HttpClient(Mem0ClientOptions options)
    : Mem0BaseClient("Mem0Client", {.instruction = std::move(options.instruction),
                                    .timeout_sec = options.timeout_sec}),
      api_key(std::move(options.api_key)),
      host(std::move(options.host)) {}

aio::Task<void> Mem0HttpClient::_init_client() {
  std::shared_ptr<core::EngineClient> built;
  platform_ = nullptr;
  if (non_empty(host)) {
    built = std::make_shared<AsyncSelfHostedMemoryClient>(
        SelfHostedClientOptions{.api_key = api_key, .host = *host});
  } else {
    platform_ = std::make_shared<zelk::mem0::AsyncMemoryClient>(api_key);
    built = std::make_shared<detail::PlatformEngineClient>(platform_);
  }
  set_client(std::move(built));
  co_await _retrieve_app_id();
}

aio::Task<void> Mem0HttpClient::_retrieve_app_id() {
  if (!client()) co_return;
  std::exception_ptr failure;
  try {
    std::shared_ptr<zelk::mem0::AsyncMemoryClient> platform = platform_;
    if (!platform) throw zelk::py::type_attribute_error("AsyncSelfHostedMemoryClient", "project");
    Json project = co_await aio::wait_for(platform->project.get(),
                                          std::optional<double>(timeout_sec));
    if (!zelk::py::truthy(project)) {
      app_id = std::nullopt;
    } else if (!project.is_object()) {
      throw zelk::py::attribute_error(project, "get");
    } else {
      auto name = project.find("name");
      if (name == project.end() || name->is_null()) {
        app_id = std::nullopt;
      } else {
        app_id = zelk::py::str(*name);
      }
    }
  } catch (...) {
    failure = aio::translate_cancellation(std::current_exception());
  }
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const aio::CancelledError&) {
    throw;
  } catch (const zelk::TimeoutError&) {
    logger_->warning("Failed to get project info: request timed out");
  } catch (const zelk::http::HTTPError& error) {
    logger_->warning("Failed to get project info: HTTP error (%s)", zelk::error_kind(error));
  } catch (const zelk::OSError& error) {
    logger_->warning("Failed to get project info: network error (%s)", zelk::error_kind(error));
  } catch (const std::exception& error) {
    logger_->warning("Failed to get project info: unexpected error (%s)", zelk::error_kind(error));
  }
  app_id = std::nullopt;
}

aio::Task<Json> Mem0HttpClient::_handle_update(std::string memory_id, Json update_payload,
                                           std::optional<std::string> new_content) {
  std::shared_ptr<core::EngineClient> engine = client();
  if (!engine || !engine->needs_current_text_on_update() || new_content) co_return update_payload;
  logger_->debug("[update] Fetching current content for self-hosted memory %s", memory_id);
  Json record = co_await engine->get(memory_id);
  if (!record.is_object()) {
    throw zelk::py::attribute_error(record, "get");
  }
  Json current = nullptr;
  for (const char* key : {"memory", "content"}) {
    auto it = record.find(key);
    if (it != record.end() && zelk::py::truthy(*it)) {
      current = *it;
      break;
    }
  }
  if (current.is_null()) {
    auto text = record.find("text");
    if (text != record.end()) current = *text;
  }
  update_payload["text"] = std::move(current);
  co_return update_payload;
}

// ---- Mem0Client ----

Mem0Client::Mem0Client(Mem0ClientOptions options)
    : api_key(options.api_key), host(options.host), impl_(std::make_shared<Mem0HttpClient>(std::move(options))) {}

Mem0Client::~Mem0Client() = default;

// Each operation hands back the implementation's own task: its frame keeps the implementation
// alive, so the caller may drop this client while operations are pending.
std::optional<AwaitableRunner> Mem0Client::get_retrieval_reranker_awaitable_runner() {
  return impl_->get_retrieval_reranker_awaitable_runner();
}

aio::Task<void> Mem0Client::touch_retrieved_at(std::vector<std::string> memory_ids, std::string retrieved_at) {
  return impl_->touch_retrieved_at(std::move(memory_ids), std::move(retrieved_at));
}

aio::Task<std::vector<zelk_core::Chunk>> Mem0Client::add(std::string user_id, std::string agent_id, AddOptions options) {
  return impl_->add(std::move(user_id), std::move(agent_id), std::move(options));
}

aio::Task<std::vector<zelk_core::Chunk>> Mem0Client::search(std::string query, SearchOptions options) {
  return impl_->search(std::move(query), std::move(options));
}

aio::Task<std::vector<zelk_core::Chunk>> Mem0Client::list_memories(ListMemoriesOptions options) {
  return impl_->list_memories(std::move(options));
}

aio::Task<std::vector<zelk_core::Chunk>> Mem0Client::delete_(DeleteOptions options) {
  return impl_->delete_(std::move(options));
}

aio::Task<std::vector<zelk_core::Chunk>> Mem0Client::delete_by_user_query(std::string query,
                                                                      DeleteByUserQueryOptions options) {
  return impl_->delete_by_user_query(std::move(query), std::move(options));
}

aio::Task<std::optional<zelk_core::Chunk>> Mem0Client::update(std::string memory_id, UpdateOptions options) {
  return impl_->update(std::move(memory_id), std::move(options));
}

}  // namespace zelk_memory::clients::mem0::http
