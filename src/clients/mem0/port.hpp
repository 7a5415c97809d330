#pragma once
// The one seam between the Mem0 frame (Mem0BaseClient) and an engine: a typed request per
// engine operation the frame makes, and what the engine offers (Caps), asked once instead of
// found out by the engine's type. The hosted platform, a self-hosted server and the engine
// running in this process each supply a Road.
//
// Rows stay open JSON in the engine's key order: the frame's shaping reads them. Errors are the
// road's own (zelk::Error kinds, HTTP status and transport errors) and reach the frame
// unchanged; the frame decides which of them it handles.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {
class SQLiteManager;
}

namespace zelk_memory::clients::mem0 {

namespace aio = zelk::aio;

// The API version and answer format every engine request of the frame names.
inline constexpr std::string_view ENGINE_API_VERSION = "v2";
inline constexpr std::string_view ENGINE_OUTPUT_FORMAT = "v1.1";

// The identifiers a request names at its top level; an absent one is not sent.
struct Identity {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
};

// One scope's engine add. An HTTP engine gets it with the API version, the answer format and a
// synchronous add, and the instruction both as "prompt" and as "custom_instructions".
struct AddLane {
  std::vector<zelk::Json> messages;  // {"role", "content"} maps, in turn order
  bool infer = true;
  // The extraction instruction; none: the engine's own.
  std::optional<std::string> instruction;
  // The lane's metadata map; an empty one is no metadata.
  zelk::Json metadata = zelk::Json::object();
  Identity who;
  std::optional<std::string> app_id;  // set only when not empty
};

// One search inside a filter tree that names its scope.
struct Search {
  std::string query;
  std::optional<std::int64_t> top_k;
  std::optional<double> threshold;
  zelk::Json filters;  // a map
  // The engine reranks its answer itself; the frame asks only an engine that can (Caps::rerank).
  bool rerank = false;
  // The scope's identifiers, for an engine that takes them apart from the tree (the engine in
  // this process); the HTTP engines read them inside `filters`.
  Identity who;
};

// One page of a listing inside a filter tree.
struct ListPage {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  zelk::Json filters;  // a map
  Identity who;        // as Search::who
};

// A new text and/or the complete metadata to keep for one memory.
struct Update {
  std::string memory_id;
  // The new text, or the stored one sent again as the engine holds it (any JSON value).
  std::optional<zelk::Json> text;
  std::optional<zelk::Json> metadata;
};

// A get_all page that the engine refused, as the engine reads it.
struct PageRefusal {
  // The listing ends before this page (a scan keeps what it has); else the page failed (a scan
  // answers nothing).
  bool end_of_pages = false;
  // The log line: debug level for an end, error level for a failure.
  std::string message;
};

// How an engine reads an error that a listing page raised: none when it is no refused page (the
// error reaches the caller).
using PageRefusalRule = std::function<std::optional<PageRefusal>(const std::exception& error, std::int64_t page)>;

// What differs between engines.
struct Caps {
  // The engine reranks a search itself when asked; one that does not always gets false (the
  // caller's flag is then meant for a reranker outside).
  bool rerank = false;
  // An update that brings no new text must send the stored text again (read with get_memory).
  bool resend_text_on_update = false;
  // get_memory answers the stored row of one memory.
  bool get = false;
  // delete_all_memories removes every memory of an identity pair in one request.
  bool delete_all = false;
  // The end-of-pages rule of a listing; none: every listing error reaches the caller.
  PageRefusalRule read_page_error;
};

class Road {
 public:
  virtual ~Road() = default;

  virtual Caps caps() const = 0;

  // Each answers {"results": [rows]} or [rows] (an add: the rows it stored), read without its
  // empty rows where the road decodes text.
  virtual aio::Task<zelk::JsonAnswer> add_lane(AddLane lane) = 0;
  virtual aio::Task<zelk::JsonAnswer> search_memories(Search search) = 0;
  virtual aio::Task<zelk::JsonAnswer> list_page(ListPage page) = 0;

  // The updated row, or a map without "id" when the engine only acknowledges the update.
  virtual aio::Task<zelk::Json> update_memory(Update update) = 0;

  // Deletes the memories named by their row ids. May answer {"errors": [{"id", ...}]} for the
  // ones it could not delete.
  virtual aio::Task<zelk::Json> delete_memories(std::vector<zelk::Json> memory_ids) = 0;

  // Caps::delete_all: every memory of the pair (an absent identifier is sent as null).
  // zelk::AttributeError by default.
  virtual aio::Task<zelk::Json> delete_all_memories(Identity who);

  // Caps::get: the stored row of one memory. zelk::AttributeError by default.
  virtual aio::Task<zelk::Json> get_memory(std::string memory_id);

  // The SQLite history store of an engine that runs in this process (its connection, lock and
  // file), on which history retention works; none for an engine that keeps none here.
  virtual std::shared_ptr<zelk::mem0::SQLiteManager> history_store() const { return nullptr; }
};

// ---- the named arguments of the HTTP engines ----

// The hosted platform's client takes every operation's arguments as named values; a self-hosted
// server gets the same members in its request body or query (nulls left out). Key order and
// explicit nulls are the wire's.

// messages, version, output_format, infer, prompt, async_mode, custom_instructions, metadata,
// user_id and/or agent_id, app_id.
zelk::Json add_arguments(AddLane lane);
// query, version, top_k, threshold, filters, rerank (absent numbers as null).
zelk::Json search_arguments(Search search);
// page, page_size, filters, version (absent numbers as null).
zelk::Json list_arguments(ListPage page);
// memory_id, then text and/or metadata.
zelk::Json update_arguments(Update update);
// [{"memory_id": id}, ...]
zelk::Json delete_arguments(std::vector<zelk::Json> memory_ids);
// user_id, agent_id (absent as null).
zelk::Json delete_all_arguments(Identity who);

// How an HTTP engine's listing refuses a page: a status error of the listing's request; a 404
// after the first page is the end of the pages.
std::optional<PageRefusal> read_http_page_error(const std::exception& error, std::int64_t page);

}  // namespace zelk_memory::clients::mem0
