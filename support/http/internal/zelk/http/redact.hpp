#pragma once
// Keeping credentials written into a URL out of log lines and error messages.
#include <string>
#include <string_view>

namespace zelk::http {

// The URL with the user-info of its authority ("user:password@") replaced by "[secure]@". Any
// text is accepted; one without user-info comes back as it is.
std::string redact_url_credentials(std::string_view url);

}  // namespace zelk::http
