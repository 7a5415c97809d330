#pragma once
// The engine client through which a Mem0 client makes every engine call: the hosted platform's
// client, the self-hosted REST client or the in-process engine all plug in behind it.
//
// Each operation takes its named arguments as one JSON object, in the order the caller built
// them, and answers the engine's answer as JSON (null for none). Errors are the engine
// client's own (zelk::Error kinds, HTTP status and transport errors) and reach the caller
// unchanged, except where the engine reads them itself (read_page_error).
//
// What differs between engines is asked here, never found out by the engine's type: whether it
// reranks, whether an update must resend the stored text, whether it has get and delete_all,
// and how it reports the end of a paged listing.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <zelk/aio/event_loop.hpp>
#include <zelk/json.hpp>

namespace zelk::mem0 {
class SQLiteManager;
}

namespace zelk_memory::clients {
namespace aio = zelk::aio;
}

namespace zelk_memory::clients::mem0::core {

// A get_all page that the engine refused, as the engine reads it.
struct PageRefusal {
  // The listing ends before this page (a scan keeps what it has); else the page failed (a scan
  // answers nothing).
  bool end_of_pages = false;
  // The log line: debug level for an end, error level for a failure.
  std::string message;
};

// Held by a shared pointer, an engine client keeps itself alive while its operations are
// pending (see aio::keep_alive).
class EngineClient : public std::enable_shared_from_this<EngineClient> {
 public:
  virtual ~EngineClient() = default;

  // messages, version, output_format, infer, prompt, async_mode, custom_instructions,
  // metadata, user_id and/or agent_id, app_id.
  virtual aio::Task<zelk::Json> add(zelk::Json arguments) = 0;

  // query, version, top_k, threshold, filters, rerank. Answers {"results": [rows]} or [rows].
  virtual aio::Task<zelk::Json> search(zelk::Json arguments) = 0;

  // page, page_size, filters, version. Answers {"results": [rows]} or [rows].
  virtual aio::Task<zelk::Json> get_all(zelk::Json arguments) = 0;

  // The same three operations, their answer's row list read without its empty rows (maps
  // without a member, which make no record), with how many there were: an engine that decodes
  // its answers from text leaves them out as it reads, so an answer of such rows costs little
  // more than its text. By default the whole answer, none counted.
  virtual aio::Task<zelk::JsonAnswer> add_rows(zelk::Json arguments);
  virtual aio::Task<zelk::JsonAnswer> search_rows(zelk::Json arguments);
  virtual aio::Task<zelk::JsonAnswer> get_all_rows(zelk::Json arguments);

  // memory_id, then text and/or metadata. Answers the updated row, or a map without "id" when
  // the engine only acknowledges the update (then the row is read back when it has get).
  virtual aio::Task<zelk::Json> update(zelk::Json arguments) = 0;

  // The one positional argument: a list of {"memory_id": id} maps.
  virtual aio::Task<zelk::Json> batch_delete(zelk::Json memories) = 0;

  // Whether this engine client offers delete_all; when it does not, delete_all throws
  // zelk::AttributeError.
  virtual bool has_delete_all() const { return false; }

  // user_id, agent_id. Answers an acknowledgement.
  virtual aio::Task<zelk::Json> delete_all(zelk::Json arguments);

  // Whether the engine reranks a search itself when its "rerank" argument asks for it; an engine
  // that does not always gets false (the caller's flag is then meant for a reranker outside).
  virtual bool supports_rerank() const { return false; }

  // Whether an update that brings no new text must send the stored text again; get() then
  // answers the stored record.
  virtual bool needs_current_text_on_update() const { return false; }
  // Whether get() answers the stored record of one memory.
  virtual bool has_get() const { return false; }
  // The stored record of one memory (none when the engine knows no such memory).
  // zelk::AttributeError when the engine has no such operation.
  virtual aio::Task<zelk::Json> get(std::string memory_id);

  // The SQLite history store of an engine that runs in this process (its connection, lock and
  // file), on which history retention works; none for an engine that keeps none here.
  virtual std::shared_ptr<zelk::mem0::SQLiteManager> db() const { return nullptr; }

  // How the engine reads an error that get_all raised for `page` of a listing: none when it is
  // no refused page (the error reaches the caller), else whether it marks the end of the pages.
  virtual std::optional<PageRefusal> read_page_error(const std::exception& error, std::int64_t page) const {
    return std::nullopt;
  }
};

}  // namespace zelk_memory::clients::mem0::core
