#pragma once
// The in-memory memory store shared by the Mem0 stand-in servers: rows in the engine's
// shape, the filter trees of the Mem0 API, a lexical stand-in for semantic search, and the
// fact extraction of an add.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelk/json.hpp"
#include "zelk_testing/http_server.hpp"

namespace zelk::testing::detail {

// A request the store refuses (malformed filter tree, missing argument): the servers answer
// it with status 400 and {"detail": message}.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which texts of an add become memories; see Mem0SelfHostedServer::set_extractor.
using Mem0Extractor = std::function<std::vector<std::string>(const zelk::Json& add_body)>;

class Mem0Store {
 public:
  // Identity fields of a row, in the order they are written.
  static const std::vector<std::string>& identity_keys();

  // The default extraction: with "infer" false every non-system message, otherwise the
  // messages of role "user"; blank texts are skipped.
  static std::vector<std::string> default_extract(const zelk::Json& add_body);

  // Keeps the extracted texts as memories of the body's identity and metadata; a text that
  // the same identity already holds is skipped. Answers the new rows, each {"id", "memory",
  // "event": "ADD"}.
  zelk::Json add(const zelk::Json& body, const Mem0Extractor& extractor);

  // Stores one row as given, filling "id", "hash", "metadata", "created_at" and "updated_at"
  // when absent; answers the stored row.
  zelk::Json seed(zelk::Json row);

  // The rows that match the filter tree (null: every row) and every identity value given in
  // `identity`, in storage order. BadRequest for a malformed tree.
  std::vector<zelk::Json> select(const zelk::Json& filters, const zelk::Json& identity) const;

  // Scored rows ("score" added) for the query, best first, at least `threshold` when given,
  // at most `top_k` when given.
  std::vector<zelk::Json> search(const std::string& query, const std::vector<zelk::Json>& rows,
                                 std::optional<double> threshold, std::optional<std::int64_t> top_k) const;

  // The stored row, or none.
  std::optional<zelk::Json> get(const std::string& id) const;
  // Changes text and/or metadata (metadata is replaced); answers the row, or none.
  std::optional<zelk::Json> update(const std::string& id, const std::optional<std::string>& text,
                                   const std::optional<zelk::Json>& metadata);
  bool erase(const std::string& id);
  // Erases the rows with these identifiers; answers how many there were.
  std::size_t erase_rows(const std::vector<zelk::Json>& rows);

  const std::vector<zelk::Json>& rows() const noexcept { return rows_; }
  void clear() { rows_.clear(); }

  // Whether `row` satisfies the filter tree. BadRequest for a malformed tree.
  static bool matches(const zelk::Json& tree, const zelk::Json& row, std::size_t depth = 0);

 private:
  std::string next_id();

  std::vector<zelk::Json> rows_;
  std::uint64_t counter_ = 0;
};

// ---- helpers of the two servers ----

// 401 unless the request carries "Authorization: Token <api_key>" (any token when empty).
std::optional<HttpResponse> refuse_unauthorised(const HttpRequest& request, const std::string& api_key);
// {"detail": detail} with the status.
HttpResponse detail_response(int status, const std::string& detail);
// Runs a route; BadRequest becomes 400 {"detail": message}.
HttpResponse serve(const std::function<HttpResponse()>& route);
// The request body as JSON ({} when empty); BadRequest when it is not JSON.
zelk::Json json_body(const HttpRequest& request);
// The query value as an integer, none when absent; BadRequest when it is not one.
std::optional<std::int64_t> int_param(const HttpRequest& request, std::string_view key);
// A filter tree given as a map or as JSON text of one; null when absent or null.
zelk::Json filter_tree(const zelk::Json* value);
// The rows of one page (pages from 1).
std::vector<zelk::Json> page_of(const std::vector<zelk::Json>& rows, std::int64_t page, std::int64_t page_size);

}  // namespace zelk::testing::detail
