#include "clients/mem0/sdk/detail/sdk_add_lanes.hpp"

#include <initializer_list>

#include <zelk/errors.hpp>
#include <zelk/py/str.hpp>

namespace zelk_memory::clients::mem0::sdk::detail {

namespace {

using zelk::Json;
using enums::MemoryScope;

std::string type_of(const Json& value) { return zelk::py::json_type_name(value); }

// Keeps the message maps whose role is one of `roles`. A role that cannot be compared as a key
// (a list or a map) is refused unless `by_equality`, which simply never matches it.
Json messages_with_roles(const Json& messages, std::initializer_list<std::string_view> roles, bool by_equality) {
  if (!messages.is_array()) throw zelk::TypeError("'" + type_of(messages) + "' object is not iterable");
  Json kept = Json::array();
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto role = message.find("role");
    if (role == message.end() || role->is_null()) continue;
    if (!by_equality && (role->is_array() || role->is_object()))
      throw zelk::TypeError("unhashable type: '" + type_of(*role) + "'");
    if (!role->is_string()) continue;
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

Json _user_scope_messages(const Json& messages) { return messages_with_roles(messages, {"user", "system"}, false); }

Json _assistant_scope_messages(const Json& messages) {
  return messages_with_roles(messages, {"assistant", "system"}, false);
}

Json _assistant_scope_raw_messages(const Json& messages) { return messages_with_roles(messages, {"assistant"}, true); }

Json _sdk_add_messages_for_scope(MemoryScope scope, const Json& messages) {
  return scope == MemoryScope::USER ? _user_scope_messages(messages) : _assistant_scope_messages(messages);
}

Json _sdk_add_identity_fields(MemoryScope scope, const std::string& user_id, const std::string& agent_id) {
  if (scope == MemoryScope::USER) return Json{{"user_id", user_id}, {"agent_id", agent_id}};
  return Json{{"agent_id", user_id}};
}

Json _sdk_add_metadata_for_scope(MemoryScope scope, const std::string& agent_id, const Json& call_metadata) {
  if (!call_metadata.is_object())
    throw zelk::TypeError("'" + type_of(call_metadata) + "' object is not iterable");
  Json metadata = call_metadata;
  if (scope == MemoryScope::ASSISTANT) metadata["user_id"] = agent_id;
  return metadata;
}

std::optional<Json> _effective_add_prompt_from_base(const Json& base_params) {
  if (!base_params.is_object())
    throw zelk::TypeError("argument of type '" + type_of(base_params) + "' is not iterable");
  if (auto it = base_params.find(std::string(CUSTOM_INSTRUCTIONS_KEY)); it != base_params.end()) {
    if (it->is_null()) return std::nullopt;
    return *it;
  }
  if (auto it = base_params.find("prompt"); it != base_params.end() && !it->is_null()) return *it;
  return std::nullopt;
}

bool _should_forward_sdk_add_prompt(const std::optional<Json>& effective_prompt, bool has_custom_instruction,
                                    const std::string& default_instruction) {
  if (!effective_prompt) return false;
  return has_custom_instruction || *effective_prompt != Json(default_instruction);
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
