#pragma once
// Home-directory expansion of a path, as pathlib's Path.expanduser does it.
#include <optional>
#include <string>
#include <string_view>

namespace zelk::py {

// The home directory of `user` ($HOME, else the password database, for the current user when
// `user` is empty); none when it cannot be determined.
std::optional<std::string> home_directory(std::string_view user = {});

// "~" or "~user" at the start becomes that home directory; other paths come back unchanged.
// RuntimeError "Could not determine home directory." when the home is unknown.
std::string expanduser(std::string_view path);

}  // namespace zelk::py
