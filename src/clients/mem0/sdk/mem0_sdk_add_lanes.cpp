#include "clients/mem0/sdk/detail/sdk_add_lanes.hpp"

#include <initializer_list>


namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

using zelk::Json;
using enums::MemoryScope;

std::vector<Json> messages_with_roles(const std::vector<Json>& messages, std::initializer_list<std::string_view> roles) {
  std::vector<Json> kept;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto role = message.find("role");
    if (role == message.end() || !role->is_string()) continue;
    for (std::string_view wanted : roles) {
      if (role->get_ref<const std::string&>() == wanted) {
        kept.push_back(message);
        break;
      }
    }
  }
  return kept;
}

}  // namespace

std::vector<Json> _user_scope_messages(const std::vector<Json>& messages) {
  return messages_with_roles(messages, {"user", "system"});
}

std::vector<Json> _assistant_scope_messages(const std::vector<Json>& messages) {
  return messages_with_roles(messages, {"assistant", "system"});
}

std::vector<Json> _assistant_scope_raw_messages(const std::vector<Json>& messages) {
  return messages_with_roles(messages, {"assistant"});
}

std::vector<Json> _sdk_add_messages_for_scope(MemoryScope scope, const std::vector<Json>& messages) {
  return scope == MemoryScope::USER ? _user_scope_messages(messages) : _assistant_scope_messages(messages);
}

mem0::Identity _sdk_add_identity(MemoryScope scope, const std::string& user_id, const std::string& agent_id) {
  if (scope == MemoryScope::USER) return {.user_id = user_id, .agent_id = agent_id};
  return {.agent_id = user_id};
}

Json _sdk_add_metadata_for_scope(MemoryScope scope, const std::string& agent_id, const Json& call_metadata) {
  Json metadata = call_metadata;
  if (scope == MemoryScope::ASSISTANT) metadata["user_id"] = agent_id;
  return metadata;
}

bool _should_forward_sdk_add_prompt(const std::optional<std::string>& instruction, bool has_custom_instruction,
                                    const std::string& active_instruction) {
  if (!instruction) return false;
  return has_custom_instruction || *instruction != active_instruction;
}

Json _flatten_mem0_metadata(const Json& metadata) {
  if (!metadata.is_object()) return Json::object();
  Json flat = metadata;
  auto nested = flat.find("metadata");
  if (nested == flat.end()) return flat;
  if (nested->is_object()) {
    Json inner = *nested;
    flat.erase("metadata");
    for (auto& [key, value] : inner.items()) flat[key] = value;
  } else if (nested->is_null()) {
    flat.erase("metadata");
  }
  return flat;
}

}  // namespace zelk_memory::clients::mem0::sdk::detail
