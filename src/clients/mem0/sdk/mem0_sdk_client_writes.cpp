// The write road of the in-process client: per-scope add lanes and the update.
#include "clients/mem0/sdk/mem0_sdk_client.hpp"

#include <sstream>
#include <utility>

#include <zelk/error_kind.hpp>
#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/json.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk/py/str.hpp>
#include <zelk_core/detail/logger.hpp>
#include "clients/mem0/sdk/detail/sdk_add_lanes.hpp"
#include "clients/mem0/sdk/detail/sdk_filters.hpp"
#include "clients/mem0/sdk/mem0_sdk_bulk_delete.hpp"
#include "clients/mem0/sdk/mem0_sdk_client_road.hpp"
#include "utils/held.hpp"
#include "utils/metadata.hpp"

namespace zelk_memory::clients::mem0::sdk {

namespace {

using zelk::Json;
using enums::MemoryScope;

// Extraction kept nothing: a map whose "results" holds no row.
bool stored_nothing(const Json& result) {
  return result.is_object() && result.contains("results") &&
         !zelk::py::truthy(detail::_sdk_memory_api_result_items(result));
}


}  // namespace

mem0::AddLane Mem0SDKClient::_sdk_add_lane(MemoryScope scope, const std::string& user_id, const std::string& agent_id,
                                           const mem0::AddLane& base, const Json& call_metadata) const {
  mem0::AddLane lane{.messages = detail::_sdk_add_messages_for_scope(scope, base.messages),
                     .infer = base.infer,
                     .metadata = detail::_sdk_add_metadata_for_scope(scope, agent_id, call_metadata),
                     .who = detail::_sdk_add_identity(scope, user_id, agent_id)};
  if (detail::_should_forward_sdk_add_prompt(base.instruction, has_custom_instruction_, instruction))
    lane.instruction = base.instruction;
  return lane;
}

std::optional<mem0::AddLane> Mem0SDKClient::_sdk_assistant_raw_fallback_lane(const std::string& user_id,
                                                                             const std::string& agent_id,
                                                                             const mem0::AddLane& base,
                                                                             const Json& call_metadata) const {
  auto messages = detail::_assistant_scope_raw_messages(base.messages);
  if (messages.empty()) return std::nullopt;
  return mem0::AddLane{.messages = std::move(messages),
                       .infer = false,
                       .metadata = detail::_sdk_add_metadata_for_scope(MemoryScope::ASSISTANT, agent_id, call_metadata),
                       .who = detail::_sdk_add_identity(MemoryScope::ASSISTANT, user_id, agent_id)};
}

aio::Task<std::vector<zelk::JsonAnswer>> Mem0SDKClient::_add_helper(AddHelperArgs args) {
  if (!args.scopes) throw zelk::TypeError("'NoneType' object is not iterable");
  std::vector<zelk::JsonAnswer> results;
  for (MemoryScope scope : *args.scopes) {
    try {
      Json call_metadata = _build_call_metadata(scope, args.user_id, args.agent_id, args.metadata);
      important_policy.enrich_metadata(call_metadata, args.is_important);
      call_metadata["role"] = scope == MemoryScope::USER ? "user" : "assistant";
      std::shared_ptr<mem0::Road> engine = road();
      zelk::JsonAnswer result =
          co_await engine->add_lane(_sdk_add_lane(scope, args.user_id, args.agent_id, args.base, call_metadata));
      if (scope == MemoryScope::ASSISTANT && stored_nothing(result.value)) {
        if (auto fallback = _sdk_assistant_raw_fallback_lane(args.user_id, args.agent_id, args.base, call_metadata))
          result = co_await engine->add_lane(std::move(*fallback));
      }
      if (zelk::py::truthy(result.value)) results.push_back(std::move(result));
    } catch (const std::exception& error) {
      if (zelk::aio::is_cancellation(error)) throw;
      logger_->warning("[add] Mem0 SDK add failed for scope=%s (%s): %r", enums::to_string(scope),
                       zelk::error_kind(error), error);
    }
  }
  co_return results;
}

aio::Task<std::optional<zelk_core::Chunk>> Mem0SDKClient::update(std::string memory_id, UpdateOptions options) {
  return [](std::shared_ptr<Mem0SDKClient> self, std::string memory_id,
            UpdateOptions options) -> aio::Task<std::optional<zelk_core::Chunk>> {
    zelk_memory::utils::metadata::check_memory_metadata(options.metadata);
    try {
      const auto metadata = zelk_memory::utils::metadata::strip_reserved_memory_metadata(options.metadata);
      auto target = co_await self->_resolve_update_target(
          {.memory_id = memory_id, .user_id = options.user_id, .agent_id = options.agent_id, .scopes = options.scopes});
      if (!target) co_return std::nullopt;
      auto [data, ok] = co_await self->_resolve_update_data_for_sdk(memory_id, options.new_content);
      if (!ok) co_return std::nullopt;
      Json merged = self->_merge_metadata_for_sdk_update(*target, metadata, options.is_important);
      mem0::Update request{.memory_id = memory_id};
      if (data) request.text = Json(std::move(*data));
      if (!merged.empty()) request.metadata = std::move(merged);
      Json result = co_await self->road()->update_memory(std::move(request));
      co_return co_await self->_chunk_from_sdk_update_result(memory_id, std::move(result));
    } catch (const std::exception& error) {
      if (zelk::aio::is_cancellation(error)) throw;
      co_return self->_handle_error<std::optional<zelk_core::Chunk>>("update", error, std::nullopt);
    }
  }(zelk_memory::utils::held(this), std::move(memory_id), std::move(options));
}

aio::Task<std::pair<std::optional<std::string>, bool>> Mem0SDKClient::_resolve_update_data_for_sdk(
    std::string memory_id, std::optional<std::string> new_content) {
  if (new_content && !new_content->empty()) co_return std::pair{new_content, true};
  Json current;
  try {
    current = co_await road()->get_memory(memory_id);
  } catch (const std::exception& error) {
    if (zelk::aio::is_cancellation(error)) throw;
    logger_->warning("[update] Could not fetch current content for memory %s", memory_id);
    co_return std::pair{std::optional<std::string>(), false};
  }
  if (!current.is_object())
    throw zelk::AttributeError("'" + std::string(zelk::py::json_type_name(current)) + "' object has no attribute 'get'");
  Json text = current.value("data", Json());
  for (const char* key : {"memory", "content", "text"}) {
    if (auto it = current.find(key); it != current.end() && zelk::py::truthy(*it)) {
      text = *it;
      break;
    }
  }
  if (text.is_null()) co_return std::pair{std::optional<std::string>(), true};
  // The engine takes a text; another kind is sent as its text form.
  co_return std::pair{std::optional<std::string>(text.is_string() ? text.get<std::string>() : zelk::py::str(text)), true};
}

Json Mem0SDKClient::_merge_metadata_for_sdk_update(const Json& existing_memory, const std::optional<Json>& metadata,
                                                   std::optional<bool> is_important) const {
  Json stored = Json::object();
  if (auto it = existing_memory.find("metadata"); it != existing_memory.end() && zelk::py::truthy(*it)) stored = *it;
  Json merged = detail::_flatten_mem0_metadata(stored);
  if (metadata && metadata->is_object())
    for (const auto& [key, value] : metadata->items()) merged[key] = value;
  if (is_important) important_policy.update_important_metadata(merged, *is_important);
  return merged;
}

aio::Task<std::optional<Json>> Mem0SDKClient::_resolve_full_memory_after_sdk_update(std::string memory_id,
                                                                                   Json raw_result) {
  if (raw_result.is_object() && raw_result.contains("id")) co_return raw_result;
  Json stored = co_await road()->get_memory(memory_id);
  if (stored.is_object()) co_return stored;
  logger_->warning("[update] SDK update returned no id and get(%s) did not return a dict", memory_id);
  co_return std::nullopt;
}

aio::Task<std::optional<zelk_core::Chunk>> Mem0SDKClient::_chunk_from_sdk_update_result(std::string memory_id,
                                                                                       Json result) {
  if (!result.is_object()) {
    logger_->warning("[update] Unexpected result type from client.update for memory %s: %s", memory_id, result);
    co_return std::nullopt;
  }
  auto payload = co_await _resolve_full_memory_after_sdk_update(memory_id, std::move(result));
  if (!payload) co_return std::nullopt;
  (*payload)["event"] = enums::to_string(enums::MemoryOperationType::UPDATE);
  zelk_core::Chunk chunk = response_processor.process_single_memory_response(*payload);
  std::ostringstream text;
  text << chunk;
  logger_->debug("[update] Successfully updated memory %s: %s", memory_id, text.str());
  _log_method_success("update");
  co_return chunk;
}

}  // namespace zelk_memory::clients::mem0::sdk
