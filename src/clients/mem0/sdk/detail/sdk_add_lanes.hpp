#pragma once
// Internal: the lanes of an in-process add. Each scope is added on its own: the user lane holds
// what the human said (owned by the human), the assistant lane what the agent said, stored with
// the identities exchanged (the engine's user_id is the agent, its agent_id the human), which is
// how the reads select assistant memories. All pure: new values, inputs untouched.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_memory/config.hpp>
#include "clients/mem0/port.hpp"

namespace zelk_memory::clients::mem0::sdk::detail {

// The message maps whose "role" is "user" or "system" / "assistant" or "system" / exactly
// "assistant" (the verbatim fallback), in input order. Items that are not maps, or whose role
// is not a text, are left out.
std::vector<zelk::Json> _user_scope_messages(const std::vector<zelk::Json>& messages);
std::vector<zelk::Json> _assistant_scope_messages(const std::vector<zelk::Json>& messages);
std::vector<zelk::Json> _assistant_scope_raw_messages(const std::vector<zelk::Json>& messages);
// The lane's messages: USER and ASSISTANT filtered as above.
std::vector<zelk::Json> _sdk_add_messages_for_scope(enums::MemoryScope scope, const std::vector<zelk::Json>& messages);

// USER: user_id = human, agent_id = agent; ASSISTANT: agent_id = human.
mem0::Identity _sdk_add_identity(enums::MemoryScope scope, const std::string& user_id, const std::string& agent_id);
// A copy of the call metadata map; the assistant lane's also carries "user_id" = the agent,
// which the engine keeps as the stored memory's user id.
zelk::Json _sdk_add_metadata_for_scope(enums::MemoryScope scope, const std::string& agent_id,
                                       const zelk::Json& call_metadata);

// Whether the add sends its instruction: there is one, and the client was given an
// instruction or it differs from the client's active one.
bool _should_forward_sdk_add_prompt(const std::optional<std::string>& instruction, bool has_custom_instruction,
                                    const std::string& active_instruction);

// One level of nested "metadata" merged into the top (nested keys win); a none "metadata"
// entry is dropped, any other value kept. Not a map: an empty map.
zelk::Json _flatten_mem0_metadata(const zelk::Json& metadata);

}  // namespace zelk_memory::clients::mem0::sdk::detail
