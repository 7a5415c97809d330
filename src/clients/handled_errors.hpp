#pragma once
// The handled error set of the memory clients: the failures an operation logs and answers with
// its fallback (an empty list, none), where every other error reaches the caller.
#include <exception>

namespace zelk_memory::clients {

// A missing attribute, a failed import, a failed lookup (missing key, index out of range), a
// runtime error, a wrong type, a record validation failure or an invalid value, and the kinds
// derived from them. Cancellation, time-outs, operating-system, HTTP status and transport
// errors are not handled. False for a null pointer.
bool is_handled_error(const std::exception_ptr& error);

}  // namespace zelk_memory::clients
