#pragma once
// The package's user configuration: where a stored user identifier lives.
//
// The configuration directory is $MEM0_DIR, or ~/.mem0 when that is unset or empty; a user
// identifier is the text under "user_id" in its config.json. The package never writes there:
// a user who wants a fixed identity writes the file.
#include <optional>
#include <string>

namespace zelk::mem0 {

// Prepares the user configuration for this process. Idempotent, never fails and performs no
// input or output: nothing needs preparing while the package writes no configuration.
void setup_config();

// The stored user identifier, read anew at each call; none when the file is missing,
// unreadable, not JSON, or holds no text under "user_id".
std::optional<std::string> get_user_id();

}  // namespace zelk::mem0
