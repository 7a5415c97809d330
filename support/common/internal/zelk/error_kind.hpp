#pragma once
// The name of an error's kind, as log lines and repr forms show it.
#include <exception>
#include <string>

namespace zelk {

// The kind of one of the library's errors ("ValueError", "HTTPStatusError"); for an exception
// from outside the hierarchy, its class name without namespaces ("runtime_error").
std::string error_kind(const std::exception& error);

}  // namespace zelk
