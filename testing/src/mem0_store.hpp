#pragma once
// The in-memory memory store shared by the Mem0 stand-in servers: rows in the engine's
// shape, the filter trees of the Mem0 API, a lexical stand-in for semantic search, and the
// fact extraction of an add.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelk/json.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/mem0_stand_in.hpp>

namespace zelk::testing::detail {

// A request the store refuses (malformed filter tree, missing argument): the servers answer
// it with status 400 and {"detail": message}.
class BadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which texts of an add become memories; see Mem0StandIn::Extractor.
using Mem0Extractor = Mem0StandIn::Extractor;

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

  // Scored rows ("score" added) for the query, best first, at least the search body's
  // "threshold" (a number) and at most its "top_k" (an integer) when it has them.
  std::vector<zelk::Json> search(const std::string& query, const std::vector<zelk::Json>& rows,
                                 const zelk::Json& search_body) const;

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

// What a stand-in server holds; each server adds its options and routes.
struct Mem0StandInState {
  virtual ~Mem0StandInState() = default;
  // Runs on the server thread; locks `mutex` around the store.
  virtual HttpResponse handle(const HttpRequest& request) = 0;

  mutable std::mutex mutex;
  Mem0Store store;
  Mem0Extractor extractor = Mem0Store::default_extract;
};

// The "query" of a search body; BadRequest when it is not a text.
std::string search_query(const zelk::Json& body);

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
