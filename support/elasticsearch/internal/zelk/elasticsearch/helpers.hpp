#pragma once
// The bulk-indexing helper: sends actions through the bulk API in chunks and refuses to report
// success for any document the server did not take.
//
//   helpers::bulk(es, {{{"_index", "memories"}, {"_id", "m1"}, {"_source", {{"vector", v}}}}});
//
// An action is a map: "_op_type" ("index" unless given; "create", "update", "delete"),
// "_index", "_id", and the document under "_source" (else every other key not starting with
// "_"). Chunks hold at most `chunk_size` actions and about `max_chunk_bytes` of NDJSON; they
// are sent one after another.
//
// Every answer is checked before the next chunk goes: the body must be a map whose "items" hold
// one entry per action, in order, each keyed by its action with the request's "_id" and an
// integer "status". A malformed answer, or any item with a status of 300 or more, raises
// BulkIndexError; the message names the failed identifiers, statuses and error types (never
// the documents or the server's reason texts), and later chunks are not sent.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <zelk/elasticsearch/client.hpp>

namespace zelk::elasticsearch::helpers {

class BulkIndexError : public zelk::RuntimeError {
 public:
  BulkIndexError(std::string message, std::vector<zelk::Json> errors)
      : zelk::RuntimeError(std::move(message)), errors_(std::move(errors)) {}
  std::string_view kind() const noexcept override { return "BulkIndexError"; }
  // One item answer per failed action ({"index": {"_id", "status", "error"}}), in order; empty
  // when the answer itself was malformed.
  const std::vector<zelk::Json>& errors() const noexcept { return errors_; }

 private:
  std::vector<zelk::Json> errors_;
};

struct BulkOptions {
  std::size_t chunk_size = 500;
  std::size_t max_chunk_bytes = std::size_t{100} * 1024 * 1024;
  Refresh refresh = std::nullopt;
};

struct BulkResult {
  std::size_t success = 0;  // actions the server took
};

// ValueError for an action that is not a map or names an unknown "_op_type".
BulkResult bulk(const Elasticsearch& client, const std::vector<zelk::Json>& actions, BulkOptions options = {});
// The same, awaited on the caller's loop; an action is refused before the task is made.
aio::Task<BulkResult> async_bulk(std::shared_ptr<const AsyncElasticsearch> client,
                                 const std::vector<zelk::Json>& actions, BulkOptions options = {});

namespace detail {

// What the answer to one sent action must name: its action ("index", ...) and the request's
// "_id" ("" when the action named none).
struct SentAction {
  std::string op_type;
  std::string id;
};

// Internal (the helper's check of one chunk's answer, reachable for the fuzz target): returns
// when every action was taken, else raises BulkIndexError as described above.
void check_bulk_answer(const zelk::Json& body, const std::vector<SentAction>& sent);

}  // namespace detail

}  // namespace zelk::elasticsearch::helpers
