#pragma once
// Helpers shared by the package's REST clients.
#include <cstddef>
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

// How deep the trees a caller hands to an operation ("filters", "metadata") may nest.
inline constexpr std::size_t MAX_ARGUMENT_TREE_DEPTH = 256;

// Refuses, with zelk::ValueError, named arguments whose "filters" or "metadata" nest deeper
// than MAX_ARGUMENT_TREE_DEPTH or hold a non-finite number (see zelk::check_caller_tree).
// Operations call it before they copy anything.
void check_argument_trees(const zelk::Json& arguments);

}  // namespace zelk::mem0
