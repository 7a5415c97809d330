#pragma once
// Helpers shared by the package's REST clients.
#include <string>

#include <zelk/aio/task.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {

// Runs one public client operation. A failure reaches the caller unchanged in kind, message
// and response; an HTTP failure is noted at debug level on the logger "mem0.client".
zelk::aio::Task<zelk::Json> api_error_handler(std::string operation, zelk::aio::Task<zelk::Json> call);

// The text of one query-parameter value: a text as it is, true/false for booleans, an empty
// text for null, numbers in Python's form, maps and lists as compact JSON.
std::string query_param_value(const zelk::Json& value);

}  // namespace zelk::mem0
