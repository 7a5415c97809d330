#pragma once
// Helpers shared by the package's REST clients.
#include <cstddef>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/http/errors.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {

// Notes at debug level on the logger "mem0.client" that an operation's request failed.
void note_http_failure(const std::string& operation, const zelk::http::HTTPError& error);

// Runs one public client operation. A failure reaches the caller unchanged in kind, message
// and response; an HTTP failure is noted at debug level on the logger "mem0.client".
template <class T>
zelk::aio::Task<T> api_error_handler(std::string operation, zelk::aio::Task<T> call) {
  try {
    co_return co_await std::move(call);
  } catch (const zelk::http::HTTPError& error) {
    note_http_failure(operation, error);
    throw;
  }
}

// The answer of a request, decoded whole.
zelk::aio::Task<zelk::Json> decoded(zelk::aio::Task<zelk::http::Response> request);
// The answer of a request, read without the empty rows of its row list (they make no record).
zelk::aio::Task<zelk::JsonAnswer> decoded_rows(zelk::aio::Task<zelk::http::Response> request,
                                               zelk::AnswerRows rows);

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
