#pragma once
// Internal: the lanes of an in-process add. Each scope is added on its own: the user lane holds
// what the human said (owned by the human), the assistant lane what the agent said, stored with
// the identities exchanged (the engine's user_id is the agent, its agent_id the human), which is
// how the reads select assistant memories. All pure: new values, inputs untouched.
#include <optional>
#include <string>
#include <string_view>

#include <zelk/json.hpp>
#include <zelk_memory/config.hpp>

namespace zelk_memory::clients::mem0::sdk::detail {

inline constexpr std::string_view CUSTOM_INSTRUCTIONS_KEY = "custom_instructions";

// The message maps whose "role" is "user" or "system" / "assistant" or "system" / exactly
// "assistant" (the verbatim fallback), in input order. Items that are not maps are left out.
zelk::Json _user_scope_messages(const zelk::Json& messages);
zelk::Json _assistant_scope_messages(const zelk::Json& messages);
zelk::Json _assistant_scope_raw_messages(const zelk::Json& messages);
// The lane's messages: USER and ASSISTANT filtered as above.
zelk::Json _sdk_add_messages_for_scope(enums::MemoryScope scope, const zelk::Json& messages);

// USER: {"user_id": human, "agent_id": agent}; ASSISTANT: {"agent_id": human}.
zelk::Json _sdk_add_identity_fields(enums::MemoryScope scope, const std::string& user_id,
                                    const std::string& agent_id);
// A copy of the call metadata; the assistant lane's also carries "user_id" = the agent, which
// the engine keeps as the stored memory's user id.
zelk::Json _sdk_add_metadata_for_scope(enums::MemoryScope scope, const std::string& agent_id,
                                       const zelk::Json& call_metadata);

// "custom_instructions" when that key is present (whatever its value), else "prompt" when
// present, else none. TypeError for add parameters that are not a map.
std::optional<zelk::Json> _effective_add_prompt_from_base(const zelk::Json& base_params);
// Whether the add sends "prompt": a prompt is there, and the client was given an instruction
// or the prompt differs from the client's active one.
bool _should_forward_sdk_add_prompt(const std::optional<zelk::Json>& effective_prompt, bool has_custom_instruction,
                                    const std::string& default_instruction);

// One level of nested "metadata" merged into the top (nested keys win); a none "metadata"
// entry is dropped, any other value kept. Not a map: an empty map.
zelk::Json _flatten_mem0_metadata(const zelk::Json& metadata);

}  // namespace zelk_memory::clients::mem0::sdk::detail
